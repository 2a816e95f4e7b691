// The subscription panel's figures: remaining traffic and days.
import type { Translate } from "./i18n/types.ts";

const MIB = 1024 ** 2;
const GIB = 1024 ** 3;
const DAY_MS = 86_400_000;

const byteCount = (value: unknown): number | null =>
  typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : null;

// The remaining traffic in binary units (GiB, MiB: the divisor used), or null when the provider
// gave no usable total.
export function remainingTraffic(traffic: unknown): string | null {
  if (!traffic || typeof traffic !== "object") return null;
  const { totalBytes, uploadBytes, downloadBytes } = traffic as Record<string, unknown>;
  const total = byteCount(totalBytes);
  if (!total) return null;
  const remaining = Math.max(0, total - (byteCount(uploadBytes) ?? 0) - (byteCount(downloadBytes) ?? 0));
  return remaining >= GIB ? `${(remaining / GIB).toFixed(2)} GiB` : `${(remaining / MIB).toFixed(0)} MiB`;
}

// Days until `expireAt` (UNIX seconds), rounded up; null when there is no expiry.
export function daysRemaining(expireAt: unknown, nowMs: number, t: Translate): string | null {
  if (typeof expireAt !== "number" || !Number.isFinite(expireAt)) return null;
  const left = expireAt * 1000 - nowMs;
  if (left <= 0) return t("已到期", "Expired");
  const days = Math.ceil(left / DAY_MS);
  return t(`${days} 天`, days === 1 ? "1 day" : `${days} days`);
}

// Why an import left entries out, worded for the user; the detail (a transport, flow,
// cipher, plugin or protocol name) is shown as written.
function skipReasonText(reason: string, t: Translate): string {
  switch (reason) {
    case "format":
      return t("格式无法识别", "unreadable format");
    case "missing":
      return t("缺少必要参数", "missing required parameters");
    case "protocol":
      return t("不支持的协议", "unsupported protocol");
    case "transport":
      return t("不支持的传输方式", "unsupported transport");
    case "flow":
      return t("不支持的流控", "unsupported flow");
    case "cipher":
      return t("不支持的加密方式", "unsupported cipher");
    case "plugin":
      return t("不支持的插件", "unsupported plugin");
    case "speed":
      return t("缺少上下行带宽", "missing upload or download speed");
    default:
      return t("服务器地址无效", "invalid server address");
  }
}

// "Skipped 3 entries: unsupported transport (kcp, xhttp): 2; unsupported flow (...): 1", or "".
export function skippedSummary(skipped: unknown, t: Translate): string {
  if (!Array.isArray(skipped) || skipped.length === 0) return "";
  const groups = new Map<string, { details: Set<string>; count: number }>();
  for (const entry of skipped) {
    const reason = String(entry?.reason ?? "");
    const group = groups.get(reason) ?? { details: new Set<string>(), count: 0 };
    group.count++;
    if (entry?.detail) group.details.add(String(entry.detail));
    groups.set(reason, group);
  }
  const parts = [...groups].map(([reason, { details, count }]) => {
    const detail = details.size ? ` (${[...details].join(", ")})` : "";
    return `${skipReasonText(reason, t)}${detail}: ${count}`;
  });
  const n = skipped.length;
  return (
    t(`已跳过 ${n} 条无法使用的线路：`, `Skipped ${n} unusable ${n === 1 ? "entry" : "entries"}: `) + parts.join("; ")
  );
}
