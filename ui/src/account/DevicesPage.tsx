import type { DeviceEntry } from "../api.ts";
import { Icon } from "../components/Icon.tsx";
import type { Translate } from "../i18n/types.ts";
import { RemoveDeviceDialog } from "./AccountDialogs.tsx";
import { KeptSessionCard } from "./KeptSessionCard.tsx";
import { PageHeading } from "./PageHeading.tsx";
import type { AccountController, AccountPagesState, KeptSession } from "./controller.ts";

export const UNKNOWN_COUNT = "–";

// The device limit shown everywhere: the account server's number as it answered it; null (shown
// as unknown) until it has.
export const deviceLimit = (maxDevices: number | null): number | null =>
  typeof maxDevices === "number" && Number.isFinite(maxDevices) && maxDevices >= 0 ? Math.floor(maxDevices) : null;

// A platform's name in the page language; a platform without a name is shown in capitals.
export function platformLabel(platform: string, t: Translate): string {
  switch (platform) {
    case "windows":
      return t("Windows 电脑", "Windows PC");
    case "macos":
      return t("macOS 电脑", "macOS");
    case "linux":
      return t("Linux 电脑", "Linux PC");
    case "android":
      return t("Android 手机", "Android Phone");
    case "tablet":
      return t("Android 平板", "Android Tablet");
    case "ios":
      return t("iPhone", "iPhone");
    case "ipad":
      return t("iPad 平板", "iPad");
    case "other":
      return t("桌面设备", "Device");
    default:
      return platform.toUpperCase();
  }
}

const platformIcon = (platform: string) =>
  platform === "android" || platform === "ios"
    ? "phone"
    : platform === "ipad" || platform === "tablet"
      ? "tablet"
      : "device";

function lastSeen(at: string, locale: string): string {
  const date = new Date(at);
  return Number.isFinite(date.getTime()) ? date.toLocaleString(locale) : at;
}

export interface DevicesPageProps {
  t: Translate;
  locale: string;
  pages: AccountPagesState;
  accounts: AccountController;
  maxDevices: number | null;
  onlineDevices: number;
  // A session kept on this device that the account server has not confirmed yet.
  kept: KeptSession;
  contacting: boolean;
  onBack(): void;
}

function DeviceCard({
  t,
  locale,
  device,
  loading,
  onRemove,
}: {
  t: Translate;
  locale: string;
  device: DeviceEntry;
  loading: boolean;
  onRemove(): void;
}) {
  return (
    <li class={`device-card${device.isCurrent ? " is-current" : ""}`}>
      <span class="device-icon">
        <Icon name={platformIcon(device.platform)} />
      </span>
      <div class="text-stack device-text">
        <div class="device-name">
          <strong>{device.name}</strong>
          {device.isOnline && <span class="pill online">{t("VPN 在线", "VPN ONLINE")}</span>}
        </div>
        <small>
          {platformLabel(device.platform, t)} ·{" "}
          {device.isCurrent ? t("本设备", "This device") : t("其他设备", "Other device")}
        </small>
        <small>
          {t("最近活动", "Last active")} · {lastSeen(device.lastSeenAt, locale)}
        </small>
      </div>
      {device.isCurrent ? (
        <span class="pill current">{t("当前设备", "CURRENT")}</span>
      ) : (
        <button type="button" class="button secondary small" disabled={loading} onClick={onRemove}>
          {t("下线", "Remove")}
        </button>
      )}
    </li>
  );
}

export function DevicesPage(props: DevicesPageProps) {
  const { t, locale, pages, accounts, maxDevices, onlineDevices, kept, contacting, onBack } = props;
  const { deviceList, devicesRead, devicesLoading, deviceListError, deviceToRemove, removeDeviceError } = pages;
  const limit = deviceLimit(maxDevices);
  // Counts the server has not answered are unknown, not zero.
  const count = (n: number) => (devicesRead ? String(n) : UNKNOWN_COUNT) + "/" + (limit ?? UNKNOWN_COUNT);
  const signedIn = count(deviceList.length);
  const online = count(onlineDevices);
  let body;
  if (kept) {
    body = (
      <KeptSessionCard t={t} kept={kept} contacting={contacting} onRetry={() => void accounts.retryKeptSession()} />
    );
  } else if (devicesLoading && deviceList.length === 0) {
    body = (
      <div class="devices-empty" role="status">
        <span class="spinner" aria-hidden="true" />
        <p>{t("正在读取设备…", "Loading devices…")}</p>
      </div>
    );
  } else if (deviceListError) {
    body = (
      <div class="devices-empty">
        <strong>{t("设备列表暂不可用", "Device list unavailable")}</strong>
        <p>{deviceListError}</p>
        <button type="button" class="button secondary" onClick={() => void accounts.loadDevices()}>
          {t("重试", "Retry")}
        </button>
      </div>
    );
  } else if (deviceList.length > 0) {
    body = (
      <ul class="device-list">
        {deviceList.map((device) => (
          <DeviceCard
            key={device.id}
            t={t}
            locale={locale}
            device={device}
            loading={devicesLoading}
            onRemove={() => accounts.chooseDeviceToRemove(device)}
          />
        ))}
      </ul>
    );
  } else {
    body = (
      <div class="devices-empty">
        <strong>{t("没有设备记录", "No device records")}</strong>
        <p>{t("登录成功后，本设备会自动登记在这里。", "This device will appear here after you sign in.")}</p>
      </div>
    );
  }
  return (
    <div class="account-page devices-page">
      <PageHeading
        t={t}
        kicker={t("MIVRA / 账户安全", "MIVRA / ACCOUNT SECURITY")}
        title={t("设备管理", "Devices")}
        onBack={onBack}
      />
      <section class="account-card device-summary">
        <strong class="device-counts">
          {t("已登录 " + signedIn + " · VPN 在线 " + online, "Signed in " + signedIn + " · VPN online " + online)}
        </strong>
        <small>{t("移除设备后，该设备会立即退出登录。", "Removing a device signs it out immediately.")}</small>
      </section>
      {body}
      {deviceToRemove && (
        <RemoveDeviceDialog
          t={t}
          device={deviceToRemove}
          loading={devicesLoading}
          error={removeDeviceError}
          onClose={() => accounts.chooseDeviceToRemove(null)}
          onConfirm={(device) => void accounts.removeDevice(device)}
        />
      )}
    </div>
  );
}
