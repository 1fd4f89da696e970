// What the editor checks before it sends (the server checks again).

export const KEY_PATTERN = /^[a-zA-Z0-9_-]+$/;
export const VARIABLE_KEY_PATTERN = /^[a-zA-Z0-9_-]{0,255}$/;
export const MIN_TOKEN_LENGTH = 16;

export function keyProblem(key: string): string {
  return KEY_PATTERN.test(key) ? "" : "The key may hold only letters, digits, \"_\" and \"-\"";
}

export function tokenProblem(token: string): string {
  return token.length >= MIN_TOKEN_LENGTH ? "" : `A token needs at least ${MIN_TOKEN_LENGTH} characters`;
}

export function variableKeyProblem(key: string): string {
  return VARIABLE_KEY_PATTERN.test(key)
    ? ""
    : "The key may hold only letters, digits, \"_\" and \"-\", at most 255 of them";
}

// A random token of 32 hexadecimal digits.
export function randomToken(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// Drops the preloaded flow summary: a record is sent with its own columns only.
export function withoutFlow<T extends { flow?: unknown }>(record: T): Omit<T, "flow"> {
  const { flow: _flow, ...rest } = record;
  return rest;
}
