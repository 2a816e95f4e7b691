// The agent page's controller inside the page: the shell's bridge and its state events, the
// clipboard, and the connection page's notice bar.
import { browserClock } from "../browserClock.ts";
import type { Translate } from "../i18n/types.ts";
import { insideShell, listenShellEvent } from "../shell.ts";
import { usePageController } from "../usePageController.ts";
import { AgentController, type AgentPageState } from "./controller.ts";

export interface AgentPageContext {
  t: Translate;
  connected: boolean;
  showNotice(text: string): void;
  showError(text: string): void;
}

export function useAgentPage(context: AgentPageContext): [AgentPageState, AgentController] {
  return usePageController(
    context,
    (live) =>
      new AgentController({
        bridge: window.qira,
        t: (zh, en) => live.current.t(zh, en),
        connected: () => live.current.connected,
        showNotice: (text) => live.current.showNotice(text),
        showError: (text) => live.current.showError(text),
        writeClipboard: (text) => navigator.clipboard.writeText(text),
        clock: browserClock,
      }),
    (controller) => {
      void controller.load();
      const unlisten = insideShell()
        ? listenShellEvent("mcp-state-changed", () => void controller.load())
        : () => undefined;
      return () => {
        unlisten();
        controller.stop();
      };
    },
  );
}
