// The brand of the page: a header with logo, name and subtitle, and a footer.

import { Markdown } from "./Markdown";
import { safeUrl } from "./safe_url";
import type { Brand } from "./types";

const BRAND_KEYS = ["name", "subname", "url_web", "url_logo", "footer_md"] as const;

// Each brand key an answer leaves empty keeps its earlier value.
export function mergeBrand(prev: Brand, next: Brand | undefined): Brand {
  if (!next) return prev;
  const out: Brand = { ...prev };
  for (const k of BRAND_KEYS) {
    const v = next[k];
    if (typeof v === "string" && v !== "") out[k] = v;
  }
  return out;
}

export function BrandHeader({ brand }: { brand: Brand }) {
  if (!brand.name && !brand.subname && !brand.url_logo) return null;
  const base = window.location.href;
  const logo = safeUrl(brand.url_logo, base);
  const web = safeUrl(brand.url_web, base);
  const inner = (
    <>
      {logo && <img className="q-logo" src={logo} alt={brand.name ? "" : "Logo"} />}
      <span className="q-brand-text">
        {brand.name && <span className="q-brand-name">{brand.name}</span>}
        {brand.subname && <span className="q-brand-sub">{brand.subname}</span>}
      </span>
    </>
  );
  return (
    <header className="q-header">
      {web ? (
        <a className="q-brand" href={web} rel="noopener noreferrer">
          {inner}
        </a>
      ) : (
        <div className="q-brand">{inner}</div>
      )}
    </header>
  );
}

export function BrandFooter({ brand }: { brand: Brand }) {
  if (!brand.footer_md) return null;
  return (
    <footer className="q-footer">
      <Markdown text={brand.footer_md} />
    </footer>
  );
}
