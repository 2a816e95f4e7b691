// The settings controller inside the page: the page's bridge, storage, clipboard and clock.
import { useEffect, useRef, useState } from "preact/hooks";
import type { ConnectionMachine } from "../connection/machine.ts";
import type { Translate } from "../i18n/types.ts";
import { readStored, removeStored, writeStored } from "../storage.ts";
import { SettingsController, type SettingsState } from "./controller.ts";

export interface SettingsContext {
  t: Translate;
  appVersion: string;
}

export function useSettings(machine: ConnectionMachine, context: SettingsContext): [SettingsState, SettingsController] {
  const live = useRef(context);
  live.current = context;
  const [controller] = useState(
    () =>
      new SettingsController({
        bridge: window.qira!,
        connection: machine,
        store: { read: readStored, write: writeStored, remove: removeStored },
        t: (zh, en) => live.current.t(zh, en),
        writeClipboard: (text) => navigator.clipboard.writeText(text),
        now: () => new Date(),
        appVersion: () => live.current.appVersion,
      }),
  );
  const [state, setState] = useState(controller.state);
  useEffect(() => {
    const unsubscribe = controller.subscribe(setState);
    void controller.start();
    return unsubscribe;
  }, []);
  return [state, controller];
}
