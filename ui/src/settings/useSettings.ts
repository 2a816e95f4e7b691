// The settings controller inside the page: the page's bridge, storage, clipboard and clock.
import { browserClock } from "../browserClock.ts";
import type { ConnectionMachine } from "../connection/machine.ts";
import type { Translate } from "../i18n/types.ts";
import { readStored, removeStored, writeStored } from "../storage.ts";
import { usePageController } from "../usePageController.ts";
import { SettingsController, type SettingsState } from "./controller.ts";

export interface SettingsContext {
  t: Translate;
  appVersion: string;
}

export function useSettings(machine: ConnectionMachine, context: SettingsContext): [SettingsState, SettingsController] {
  return usePageController(
    context,
    (live) =>
      new SettingsController({
        bridge: window.qira!,
        connection: machine,
        store: { read: readStored, write: writeStored, remove: removeStored },
        t: (zh, en) => live.current.t(zh, en),
        writeClipboard: (text) => navigator.clipboard.writeText(text),
        now: () => new Date(),
        timers: browserClock,
        appVersion: () => live.current.appVersion,
      }),
    (controller) => {
      void controller.start();
      return () => undefined;
    },
  );
}
