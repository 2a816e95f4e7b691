// The page's client of the account server.
import { StorageKeys, readStored, writeStored } from "./storage.ts";
import { errorText } from "./util.ts";

export const DEV_API_BASE = "http://127.0.0.1:4310";
export const REQUEST_TIMEOUT_MS = 15000;
export const NODE_LIST_TIMEOUT_MS = 35000;
const TIMEOUT_MESSAGE = "网络响应超时，请检查网络连接后重试。";
const FAILED_MESSAGE = "请求失败，请稍后重试。";
const NO_BASE_MESSAGE = "无法获取账户服务器地址。";

// Only the development build falls back to the local development server: the shipped
// page never sends a session over plain http to a port that any local user could hold.
const FALLBACK_BASE = globalThis.__MIVRA_DEVELOPMENT_BUILD__ === true ? DEV_API_BASE : "";

export class ApiError extends Error {
  readonly status: number;
  readonly code: string | undefined;
  constructor(status: number, message: string, code?: string) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
  }
}

function trimSlashes(url: string): string {
  return url.replace(/\/+$/, "");
}

function initialBase(): string {
  const fromBridge = typeof window !== "undefined" ? window.qira?.apiBaseUrl : undefined;
  return fromBridge ? trimSlashes(fromBridge) : FALLBACK_BASE;
}

let apiBase = initialBase();
// Why there is no base address, when the shell could not name one.
let baseFailure = "";
let openGate: () => void = () => undefined;
// Requests wait here until the start-up hand-over of the base address has run.
let gate = new Promise<void>((resolve) => {
  openGate = resolve;
});

export function setApiBase(url: string): void {
  if (url) apiBase = trimSlashes(url);
  openGate();
}

// The shell could not name the account server: requests fail with its reason.
export function apiBaseFailed(error: unknown): void {
  baseFailure = errorText(error, NO_BASE_MESSAGE);
  openGate();
}

export function currentApiBase(): string {
  return apiBase;
}

// For tests: back to the state of a freshly loaded page.
export function resetApiClientForTests(base = FALLBACK_BASE): void {
  apiBase = base;
  baseFailure = "";
  gate = new Promise<void>((resolve) => {
    openGate = resolve;
  });
}

export async function apiRequest<T = any>(
  path: string,
  token?: string | null,
  body?: unknown,
  method?: string,
  timeoutMs: number = REQUEST_TIMEOUT_MS,
): Promise<T> {
  await gate;
  if (!apiBase) throw new ApiError(0, baseFailure || NO_BASE_MESSAGE, "no_base_address");
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, timeoutMs);
  let response: Response;
  let text: string;
  try {
    response = await globalThis.fetch(`${apiBase}${path}`, {
      method: method ?? (body === undefined ? "GET" : "POST"),
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: controller.signal,
    });
    text = await response.text();
  } catch (error) {
    if (timedOut) throw new ApiError(408, TIMEOUT_MESSAGE, "timeout");
    throw error;
  } finally {
    clearTimeout(timer);
  }
  let data: any;
  try {
    data = JSON.parse(text);
  } catch {
    data = {};
  }
  if (response.status < 200 || response.status > 299) {
    const message = data && typeof data.message === "string" && data.message ? data.message : FAILED_MESSAGE;
    const code = data && typeof data.error === "string" ? data.error : undefined;
    throw new ApiError(response.status, message, code);
  }
  return data as T;
}

export interface AccountRecord {
  id: string;
  isGuest: boolean;
  username?: string;
  email?: string;
  emailVerified: boolean;
  hasPassword: boolean;
  activationCode: string;
  activationCodeMasked: boolean;
  maxDevices: number;
}

export interface SessionAnswer {
  token: string;
  account: AccountRecord;
}

export interface DeviceRecord {
  id: string;
  name: string;
  platform: string;
  fingerprint?: string;
}

export interface DeviceEntry {
  id: string;
  name: string;
  platform: string;
  isOnline: boolean;
  isCurrent: boolean;
  lastSeenAt: string;
}

const UUID_FORM = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
export const PLATFORM_LABELS: Record<string, string> = {
  windows: "Windows",
  macos: "macOS",
  linux: "Linux",
  android: "Android",
  tablet: "Tablet",
  ios: "iPhone",
  ipad: "iPad",
  other: "Desktop",
};

export function devicePlatform(userAgent: string, maxTouchPoints: number): string {
  const ua = userAgent.toLowerCase();
  if (ua.includes("ipad") || (ua.includes("macintosh") && maxTouchPoints > 1)) return "ipad";
  if (ua.includes("android") && !ua.includes("mobile")) return "tablet";
  if (ua.includes("android")) return "android";
  if (ua.includes("iphone") || ua.includes("ipod")) return "ios";
  if (ua.includes("windows")) return "windows";
  if (ua.includes("macintosh") || ua.includes("mac os")) return "macos";
  if (ua.includes("linux")) return "linux";
  return "other";
}

function storedDeviceId(): string {
  const stored = readStored(StorageKeys.deviceId);
  if (stored && UUID_FORM.test(stored)) return stored;
  const fresh = globalThis.crypto.randomUUID();
  writeStored(StorageKeys.deviceId, fresh);
  return fresh;
}

export async function buildDeviceRecord(): Promise<DeviceRecord> {
  const id = storedDeviceId();
  const nav = globalThis.navigator;
  const platform = devicePlatform(nav?.userAgent ?? "", nav?.maxTouchPoints ?? 0);
  const record: DeviceRecord = {
    id,
    name: `${PLATFORM_LABELS[platform]} · MIVRA · ${id.slice(0, 4).toUpperCase()}`,
    platform,
  };
  try {
    const fingerprint = await window.qira?.getDeviceFingerprint();
    if (typeof fingerprint === "string" && fingerprint) record.fingerprint = fingerprint;
  } catch {
    /* the record goes without a fingerprint */
  }
  return record;
}

type Token = string;

export const apiClient = {
  createGuest: (device: DeviceRecord) => apiRequest<SessionAnswer>("/api/auth/guest", null, { device }),
  register: (username: string, password: string, email: string | undefined, device: DeviceRecord) =>
    apiRequest<SessionAnswer>("/api/auth/register", null, { username, password, email, device }),
  bindGuest: (token: Token, username: string, password: string, email: string | undefined, device: DeviceRecord) =>
    apiRequest<SessionAnswer>("/api/account/bind", token, { username, password, email, device }),
  login: (account: string, password: string, device: DeviceRecord) =>
    apiRequest<SessionAnswer>("/api/auth/login", null, { account, password, device }),
  codeLogin: (code: string, device: DeviceRecord) =>
    apiRequest<SessionAnswer>("/api/auth/code-login", null, { code, device }),
  forgotPassword: (email: string, locale: string) =>
    apiRequest<{ message: string }>("/api/auth/forgot-password", null, { email, locale }),
  resetPassword: (email: string, code: string, password: string) =>
    apiRequest<{ message: string }>("/api/auth/reset-password", null, { email, code, password }),
  resetPasswordByCode: (code: string, password: string, device: DeviceRecord) =>
    apiRequest<SessionAnswer>("/api/auth/reset-password-by-code", null, { code, password, device }),
  account: (token: Token) => apiRequest<{ account: AccountRecord }>("/api/account", token),
  revealActivationCode: (token: Token, currentPassword?: string) =>
    apiRequest<{ activationCode: string }>("/api/account/activation-code/reveal", token, { currentPassword }),
  rotateActivationCode: (token: Token, currentPassword?: string) =>
    apiRequest<{ activationCode: string }>("/api/account/activation-code/rotate", token, { currentPassword }),
  changePassword: (token: Token, currentPassword: string, newPassword: string, device: DeviceRecord) =>
    apiRequest<SessionAnswer>("/api/account/password", token, { currentPassword, newPassword, device }),
  deleteAccount: (token: Token, body: { confirmDelete: true } | { password: string }) =>
    apiRequest("/api/account", token, body, "DELETE"),
  registerDevice: (token: Token, device: DeviceRecord) =>
    apiRequest("/api/account/devices/register", token, { device }),
  devices: (token: Token) =>
    apiRequest<{ devices: DeviceEntry[]; maxDevices: number; onlineCount: number }>("/api/account/devices", token),
  revokeDevice: (token: Token, id: string) =>
    apiRequest(`/api/account/devices/${encodeURIComponent(id)}`, token, undefined, "DELETE"),
  logoutDevice: (token: Token) => apiRequest("/api/account/devices/logout", token, {}),
  setRecoveryEmail: (token: Token, email: string, locale: string) =>
    apiRequest<{ message: string }>("/api/account/recovery-email", token, { email, locale }),
  verifyRecoveryEmail: (token: Token, email: string, code: string) =>
    apiRequest<{ account: AccountRecord }>("/api/account/recovery-email/verify", token, { email, code }),
  nodes: (token: Token) =>
    apiRequest<{ nodes: unknown[]; defaultNodeId?: string }>(
      "/api/client/nodes",
      token,
      undefined,
      undefined,
      NODE_LIST_TIMEOUT_MS,
    ),
  startVpnSession: (token: Token) =>
    apiRequest<{ maxDevices: number; onlineDevices: number }>("/api/client/session/start", token, {}),
  heartbeatVpnSession: (token: Token, elapsedSeconds = 30) =>
    apiRequest<{ maxDevices: number; onlineDevices: number }>("/api/client/session/heartbeat", token, {
      elapsedSeconds,
    }),
  stopVpnSession: (token: Token) => apiRequest("/api/client/session/stop", token, {}),
};
