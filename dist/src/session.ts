// The session: who is logged in, with which token, and the server's
// information. The token of the last log-in is kept in local storage under
// "qlttoken"; a reload renews it with the refresh request.

import { useSyncExternalStore } from "react";
import { LOGIN_PATH, request, setToken, setUnauthorizedHandler } from "./api";
import type { ServerInfo } from "./types";

export const TOKEN_KEY = "qlttoken";

export interface SessionState {
  // Still asking whether the stored token is good.
  starting: boolean;
  user: { id: string; username: string } | null;
  info: ServerInfo | null;
}

interface LoginAnswer {
  id: string;
  username: string;
  token: string;
}

let state: SessionState = { starting: true, user: null, info: null };
const listeners = new Set<() => void>();

function update(next: Partial<SessionState>): void {
  state = { ...state, ...next };
  for (const l of listeners) l();
}

function subscribe(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

export function useSession(): SessionState {
  return useSyncExternalStore(subscribe, () => state);
}

function storedToken(): string {
  try {
    return localStorage.getItem(TOKEN_KEY) ?? "";
  } catch {
    return "";
  }
}

function storeToken(token: string | null): void {
  try {
    if (token === null) localStorage.removeItem(TOKEN_KEY);
    else localStorage.setItem(TOKEN_KEY, token);
  } catch {
    // Storage refused (private mode): the session lasts as long as the page.
  }
}

function drop(): void {
  setToken("");
  storeToken(null);
  update({ starting: false, user: null, info: null });
}

async function readServerInfo(): Promise<ServerInfo | null> {
  const answer = await request<ServerInfo>("GET", "/api/admin/server/info");
  return answer.ok ? answer.data : null;
}

function hasToken(a: { ok: boolean; data: LoginAnswer | null }): a is { ok: true; data: LoginAnswer } {
  return a.ok && !!a.data && typeof a.data.token === "string" && a.data.token !== "";
}

// At start: renew a stored token, or start logged out.
export async function startSession(): Promise<void> {
  setUnauthorizedHandler(drop);
  const stored = storedToken();
  if (!stored) {
    update({ starting: false });
    return;
  }
  setToken(stored);
  const answer = await request<LoginAnswer>("GET", "/api/admin/token/refresh");
  if (!hasToken(answer)) {
    drop();
    return;
  }
  setToken(answer.data.token);
  storeToken(answer.data.token);
  const info = await readServerInfo();
  update({ starting: false, user: { id: answer.data.id, username: answer.data.username }, info });
}

// Resolves to the error to show, or "" once logged in.
export async function logIn(username: string, password: string): Promise<string> {
  const answer = await request<LoginAnswer>("POST", LOGIN_PATH, { username, password });
  if (!hasToken(answer)) return answer.error || "The log-in answer holds no token";
  setToken(answer.data.token);
  const info = await readServerInfo();
  storeToken(answer.data.token);
  update({ starting: false, user: { id: answer.data.id, username: answer.data.username }, info });
  return "";
}

// Logging out sends nothing: the token is dropped here and from storage.
export function logOut(): void {
  drop();
  window.location.hash = "#/login";
}

// The server information, read again (the dashboard shows it fresh).
export async function refreshServerInfo(): Promise<void> {
  const info = await readServerInfo();
  if (info) update({ info });
}
