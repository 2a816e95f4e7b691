// The account pages' controller inside the page: the account server's client, the connection
// machine's session, the clipboard and the real clock.
import { useEffect } from "preact/hooks";
import { apiClient, buildDeviceRecord } from "../api.ts";
import type { ConnectionMachine, ConnectionState } from "../connection/machine.ts";
import type { Translate } from "../i18n/types.ts";
import { usePageController } from "../usePageController.ts";
import { AccountController, type AccountPagesState, type AccountTab } from "./controller.ts";

export interface AccountPagesContext {
  machine: ConnectionMachine;
  conn: ConnectionState;
  t: Translate;
  language: string;
  tab: string;
  setTab(tab: AccountTab): void;
}

export function useAccountPages(context: AccountPagesContext): [AccountPagesState, AccountController] {
  const [state, controller] = usePageController<AccountPagesState, AccountController, AccountPagesContext>(
    context,
    (live) =>
      new AccountController({
        api: { ...apiClient, buildDevice: buildDeviceRecord },
        session: context.machine,
        clock: {
          setTimeout: (fn, ms) => setTimeout(fn, ms),
          clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
        },
        t: (zh, en) => live.current.t(zh, en),
        language: () => live.current.language,
        writeClipboard: (text) => navigator.clipboard.writeText(text),
        setTab: (tab) => live.current.setTab(tab),
        tab: () => live.current.tab,
      }),
    (controller) => () => controller.stop(),
  );
  const { account, token } = context.conn;
  useEffect(() => controller.accountChanged(account), [account?.id, account?.isGuest]);
  useEffect(() => controller.sessionChanged(token), [token]);
  return [state, controller];
}
