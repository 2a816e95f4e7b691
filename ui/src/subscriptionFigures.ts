// The subscription panel's figures: remaining traffic and days.
import type { Translate } from "./connection/machine.ts";

const MIB = 1024 ** 2;
const GIB = 1024 ** 3;
const DAY_MS = 86_400_000;

const byteCount = (value: unknown): number | null =>
  typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : null;

// The remaining traffic, or null when the provider gave no usable total.
export function remainingTraffic(traffic: unknown): string | null {
  if (!traffic || typeof traffic !== "object") return null;
  const { totalBytes, uploadBytes, downloadBytes } = traffic as Record<string, unknown>;
  const total = byteCount(totalBytes);
  if (!total) return null;
  const remaining = Math.max(0, total - (byteCount(uploadBytes) ?? 0) - (byteCount(downloadBytes) ?? 0));
  return remaining >= GIB ? `${(remaining / GIB).toFixed(2)} GB` : `${(remaining / MIB).toFixed(0)} MB`;
}

// Days until `expireAt` (UNIX seconds), rounded up; null when there is no expiry.
export function daysRemaining(expireAt: unknown, nowMs: number, t: Translate): string | null {
  if (typeof expireAt !== "number" || !Number.isFinite(expireAt)) return null;
  const left = expireAt * 1000 - nowMs;
  if (left <= 0) return t("已到期", "Expired");
  const days = Math.ceil(left / DAY_MS);
  return t(`${days} 天`, days === 1 ? "1 day" : `${days} days`);
}
