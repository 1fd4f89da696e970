// Markdown to HTML for blocks, layout text and the brand footer. The text can
// carry values a visitor typed (through "${web:...}"), so every result is
// sanitised: no script, no event handlers, no script-bearing addresses.

import DOMPurify from "dompurify";
import { marked } from "marked";

let hooked = false;

function installHooks(): void {
  if (hooked) return;
  hooked = true;
  // Links that open elsewhere must not get a handle on this page.
  DOMPurify.addHook("afterSanitizeAttributes", (node) => {
    if (node.tagName === "A" && node.getAttribute("target")) {
      node.setAttribute("rel", "noopener noreferrer");
    }
  });
}

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// The sanitised HTML of a markdown text; empty for an empty text.
export function renderMarkdown(md: string | undefined | null): string {
  if (!md) return "";
  // Without a working sanitiser the text is shown as text, never as HTML.
  if (!DOMPurify.isSupported) return escapeHtml(md);
  installHooks();
  const html = marked.parse(md, { async: false, gfm: true, breaks: true }) as string;
  return DOMPurify.sanitize(html, {
    USE_PROFILES: { html: true },
    FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select"],
  });
}
