// Agents' requests that wait for the user's decision. A request past its expiry can no longer be
// approved (the service refuses that too): it reads as expired until the user rejects it or the
// service drops it, and nothing announces it as waiting.
import type { Clock, TimerHandle } from "../connection/common.ts";
import type { Translate } from "../i18n/types.ts";

export interface RequestTimes {
  status?: unknown;
  // UNIX seconds.
  expiresAt?: unknown;
}

export const isExpired = (request: RequestTimes, nowMs: number): boolean =>
  typeof request.expiresAt === "number" && request.expiresAt * 1000 <= nowMs;

// What an expired request's card says; the service refuses an approval with this same text.
export const expiredRequestText = (t: Translate) =>
  t(
    "该请求已过期，不能再批准；如仍需要，请让 Agent 重新发起请求。",
    "This request has expired and can no longer be approved; if it is still needed, ask the agent to make it again.",
  );

export const isAwaiting = (request: RequestTimes, nowMs: number): boolean =>
  request.status === "pending" && !isExpired(request, nowMs);

// When the first request that still waits for the user expires, or null.
export function nextExpiryMs(requests: readonly RequestTimes[], nowMs: number): number | null {
  let next: number | null = null;
  for (const request of requests) {
    if (!isAwaiting(request, nowMs) || typeof request.expiresAt !== "number") continue;
    const at = request.expiresAt * 1000;
    if (next === null || at < next) next = at;
  }
  return next;
}

// The longest wait a browser timer keeps; an expiry further off is looked at again after it.
const LONGEST_TIMER_MS = 2 ** 31 - 1;

// Calls `onExpiry` when the next waiting request of the list last watched expires.
export class ExpiryWatch {
  private handle: TimerHandle | null = null;

  constructor(
    private readonly clock: Pick<Clock, "now" | "setTimeout" | "clearTimeout">,
    private readonly onExpiry: () => void,
  ) {}

  watch(requests: readonly RequestTimes[]): void {
    this.stop();
    const now = this.clock.now();
    const at = nextExpiryMs(requests, now);
    if (at === null) return;
    this.handle = this.clock.setTimeout(
      () => {
        this.handle = null;
        this.onExpiry();
      },
      Math.min(at - now, LONGEST_TIMER_MS),
    );
  }

  stop(): void {
    if (this.handle !== null) this.clock.clearTimeout(this.handle);
    this.handle = null;
  }
}
