// Why a subscription entry was left out of an import. The page words each reason;
// `detail` names what was met (a transport, flow, cipher, plugin or type).
export type SkipReason =
  "format" | "missing" | "protocol" | "transport" | "flow" | "cipher" | "plugin" | "speed" | "server";

export interface SkippedEntry {
  reason: SkipReason;
  detail: string;
}

export class SkipError extends Error {
  constructor(
    readonly reason: SkipReason,
    readonly detail = "",
  ) {
    super(detail ? `${reason}: ${detail}` : reason);
  }
}

export const skip = (reason: SkipReason, detail = "") => new SkipError(reason, detail);
