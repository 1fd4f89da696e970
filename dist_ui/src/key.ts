// Finding the link key in the page's address.

const KEY_SEGMENT = /(?:^|\/)k--([A-Za-z0-9_-]+)/;
const LINK_PATH = /^\/l\/([^/?#]+)/;

// The link key: the query parameter "key", else a path segment "k--<key>",
// else the path "/l/<key>"; the empty text when the address has none.
export function discoverKey(pathname: string, search: string): string {
  const fromQuery = new URLSearchParams(search).get("key");
  if (fromQuery) return fromQuery;
  const segment = KEY_SEGMENT.exec(pathname);
  if (segment) return segment[1];
  const link = LINK_PATH.exec(pathname);
  if (link) {
    try {
      return decodeURIComponent(link[1]);
    } catch {
      return link[1];
    }
  }
  return "";
}
