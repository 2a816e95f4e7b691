// Test page: the account client and the bridge, reachable from the test through `window.harness`.
import { apiBaseFailed, apiClient, buildDeviceRecord, setApiBase } from "../../src/api.ts";
import { installShellBridge } from "../../src/bridge.ts";

const bridgeReady = installShellBridge().then(
  (base) => {
    setApiBase(base);
    return base;
  },
  (error) => {
    apiBaseFailed(error);
    return "";
  },
);

(window as any).harness = { apiClient, buildDeviceRecord, bridgeReady };
