// Applying the flow's page configuration ("c") to the document.

import { themeOf } from "./layout_schema";
import { safeUrl } from "./safe_url";
import type { WebOutputConfig } from "./types";

export const PRODUCT_NAME = "Quelta";

export function applyPageConfig(c: WebOutputConfig | undefined, doc: Document = document): void {
  doc.title = c?.title || PRODUCT_NAME;
  doc.documentElement.dataset.theme = themeOf(c?.theme);

  if (c?.description) {
    let meta = doc.querySelector<HTMLMetaElement>('meta[name="description"]');
    if (!meta) {
      meta = doc.createElement("meta");
      meta.name = "description";
      doc.head.appendChild(meta);
    }
    meta.content = c.description;
  }

  const icon = safeUrl(c?.favicon_uri, doc.location?.href ?? "http://localhost/");
  if (icon) {
    let link = doc.querySelector<HTMLLinkElement>('link[rel="icon"]');
    if (!link) {
      link = doc.createElement("link");
      link.rel = "icon";
      doc.head.appendChild(link);
    }
    link.href = icon;
  }
}
