// Every request of the editor goes through request(): the admin API on the
// page's own origin, a JSON content type, the session token as a bearer
// token, an abort after 60 seconds, and the answer body read as JSON whether
// the request succeeded or not.

export const REQUEST_TIMEOUT_MS = 60_000;
export const LOGIN_PATH = "/api/public/authenticate";

export interface Answer<T> {
  ok: boolean;
  status: number;
  // The decoded body of a success; null when it was no JSON.
  data: T | null;
  // What to show for a failure: the server's "error", else a description.
  error: string;
  // The value of the header the request asked for (null when the answer had
  // none); absent when the request asked for no header.
  header?: string | null;
}

let token = "";
let onUnauthorized: () => void = () => {};

export function setToken(t: string): void {
  token = t;
}

export function hasToken(): boolean {
  return token !== "";
}

// Called when any request but the log-in is answered 401.
export function setUnauthorizedHandler(fn: () => void): void {
  onUnauthorized = fn;
}

// The failure text of an answer: the "error" member of an error object, the
// message of a JSON string answer, or the plain-text reason phrase.
function failureText(status: number, text: string): string {
  try {
    const body: unknown = JSON.parse(text);
    if (typeof body === "string" && body) return body;
    if (body && typeof body === "object" && typeof (body as { error?: unknown }).error === "string") {
      return (body as { error: string }).error;
    }
  } catch {
    const plain = text.trim();
    if (plain && plain.length <= 200) return plain;
  }
  return `The request failed (status ${status})`;
}

// With `bodyOnFailure` the decoded body of a failure is kept as `data` too (a
// test run answers a failed run with the whole result); with `header` the
// answer carries that header's value.
export async function request<T = unknown>(
  method: string,
  path: string,
  body?: unknown,
  { bodyOnFailure = false, header }: { bodyOnFailure?: boolean; header?: string } = {},
): Promise<Answer<T>> {
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
  try {
    const res = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: abort.signal,
    });
    // Status first: a success whose body is no JSON (a plain "OK") still succeeds.
    const { ok, status } = res;
    const text = await res.text();
    if (status === 401) {
      token = "";
      if (path !== LOGIN_PATH) onUnauthorized();
    }
    let data: T | null = null;
    if (ok || bodyOnFailure) {
      try {
        data = JSON.parse(text) as T;
      } catch {
        // Recorded as no data; the status decided the outcome.
      }
    }
    const answer: Answer<T> = { ok, status, data, error: ok ? "" : failureText(status, text) };
    if (header) answer.header = res.headers.get(header);
    return answer;
  } catch {
    const error = abort.signal.aborted
      ? "The server did not answer within 60 seconds"
      : "The server cannot be reached";
    return { ok: false, status: 0, data: null, error };
  } finally {
    clearTimeout(timer);
  }
}

// Path segments and query values are encoded; ids of records go in as given.
export function query(params: Record<string, string | number | undefined>): string {
  const parts = Object.entries(params)
    .filter(([, v]) => v !== undefined && v !== "")
    .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`);
  return parts.length ? `?${parts.join("&")}` : "";
}
