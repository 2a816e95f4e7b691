// The page's own preferences in the web view's local storage.
export const StorageKeys = {
  language: "qira.language",
  languageCopy: "mivra.language",
  theme: "qira.theme",
  alwaysOnTop: "qira.alwaysOnTop",
  closeChoice: "qira.closeChoice",
  autoConnect: "qira.autoConnect",
  smartSplit: "qira.smartSplit",
  chainExitNodeId: "qira.chainExitNodeId",
  lastLineMeasurement: "qira.lastLineMeasurement",
  downloadMeasurements: "qira.downloadMeasurements",
  deviceId: "qira.deviceId",
  session: "qira.session",
} as const;

// Storage can throw (quota, disabled storage); a preference that cannot be read counts as absent.
export function readStored(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    /* a preference that cannot be kept only lasts for this run */
  }
}

export function removeStored(key: string): void {
  try {
    globalThis.localStorage?.removeItem(key);
  } catch {
    /* nothing to remove */
  }
}
