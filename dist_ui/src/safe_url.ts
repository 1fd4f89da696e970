// Addresses taken from flow answers (redirects, brand links, images) are
// followed only when they are http, https or relative: "javascript:", "data:"
// and other schemes could run script or mislead the visitor.

// The address when it is http, https or relative to the page, else null.
export function safeUrl(url: string | undefined | null, base: string): string | null {
  if (!url) return null;
  const text = url.trim();
  // Control characters would be dropped by the URL parser and can hide a scheme.
  if (text === "" || /[\u0000-\u001f\u007f]/.test(text)) return null;
  let parsed: URL;
  try {
    parsed = new URL(text, base);
  } catch {
    return null;
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") return null;
  return text;
}
