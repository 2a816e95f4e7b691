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
  selectedRouteId: "qira.selectedRouteId",
  lastLineMeasurement: "qira.lastLineMeasurement",
  downloadMeasurements: "qira.downloadMeasurements",
  deviceId: "qira.deviceId",
  session: "qira.session",
} as const;

// Storage can throw (quota, disabled storage); a preference that cannot be read counts as absent.
function storageArea(area: () => Storage | undefined) {
  return {
    read(key: string): string | null {
      try {
        return area()?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    write(key: string, value: string): void {
      try {
        area()?.setItem(key, value);
      } catch {
        /* a preference that cannot be kept only lasts for this run */
      }
    },
    remove(key: string): void {
      try {
        area()?.removeItem(key);
      } catch {
        /* nothing to remove */
      }
    },
  };
}

const local = storageArea(() => globalThis.localStorage);
export const readStored = local.read;
export const writeStored = local.write;
export const removeStored = local.remove;

// What the page must find again after a reload of the same window, never after a restart.
export const tabStorage = storageArea(() => globalThis.sessionStorage);
