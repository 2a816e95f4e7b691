// What the connection page and the mini bar say about the state.
import { labelText, routeLabelsOf, type RouteLabelText } from "../i18n/routeName.ts";
import type { ConnectionState } from "./machine.ts";
import type { Translate } from "../i18n/types.ts";
import { findRoute } from "./routes.ts";

type Phase = ConnectionState["phase"];
type View = Pick<ConnectionState, "phase" | "busy" | "connected">;

export const isStopping = (phase: Phase) => phase === "canceling" || phase === "disconnecting";

// A connect or reconnect is under way and a press cancels it.
export function isStarting(s: View): boolean {
  return s.phase === "connecting" || s.phase === "reconnecting" || (s.busy && !s.connected && !isStopping(s.phase));
}

export function isBusyLook(s: View): boolean {
  return (
    s.busy ||
    s.phase === "connecting" ||
    s.phase === "canceling" ||
    s.phase === "disconnecting" ||
    s.phase === "reconnecting"
  );
}

export function stageTitle(s: View, t: Translate): string {
  if (s.phase === "canceling") return t("正在取消", "Canceling");
  if (s.phase === "disconnecting") return t("正在断开", "Disconnecting");
  if (s.phase === "reconnecting") return t("正在恢复", "Reconnecting");
  if (s.phase === "connecting" || (s.busy && !s.connected)) return t("正在连接", "Connecting");
  if (s.connected) return t("已连接", "Protected");
  if (s.phase === "failed") return t("未能连接", "Not connected");
  return t("未连接", "Not connected");
}

export function stageHint(
  s: View & Pick<ConnectionState, "miniNote" | "importedRoutes" | "token">,
  t: Translate,
): string {
  if (s.phase === "canceling") return t("正在中止连接并收回隧道…", "Aborting tunnel setup…");
  if (s.phase === "connecting") return t("正在建立加密隧道 · 再次点击取消", "Building tunnel · Tap again to cancel");
  if (s.phase === "disconnecting") return t("正在安全断开…", "Closing the tunnel safely…");
  if (s.phase === "reconnecting") return t("正在恢复连接 · 再次点击取消", "Restoring tunnel · Tap again to cancel");
  if (s.miniNote) return s.miniNote;
  if (s.phase === "failed") return t("轻触重试", "Tap to try again");
  if (s.importedRoutes.length === 0 && !s.token)
    return t("登录后即可开启安全连接", "Sign in to start a secure connection");
  return t("轻触即可连接", "Tap to connect");
}

export function orbTexts(s: View, t: Translate): { title: string; label: string } {
  if (isStarting(s))
    return { title: t("再次点击取消连接", "Click again to cancel"), label: t("取消连接", "Cancel connection") };
  if (s.connected) return { title: t("断开连接", "Disconnect"), label: t("断开连接", "Disconnect") };
  return { title: t("开启连接", "Connect"), label: t("连接", "Connect") };
}

export function routeLabel(
  s: Pick<ConnectionState, "selectedRouteId" | "importedRoutes" | "accountRoutes">,
  language: string,
  t: Translate,
): RouteLabelText {
  const route = findRoute(s, s.selectedRouteId);
  return route ? labelText(routeLabelsOf(s, language), route.id) : { text: t("自动选择", "Auto select"), tailFrom: 0 };
}

export type LatencyKind = "fast" | "fair" | "slow" | "timeout" | "none";

export function latencyKind(value: number | null | undefined, fastUpTo: number, fairUpTo: number): LatencyKind {
  if (value === undefined) return "none";
  if (value === null) return "timeout";
  return value <= fastUpTo ? "fast" : value <= fairUpTo ? "fair" : "slow";
}

export function latencyText(value: number | null | undefined, t: Translate): string {
  if (value === undefined) return "";
  return value === null ? t("超时", "Timeout") : `${Math.round(value)} ms`;
}
