// How a failed account-server request reads on the page. The server's `message` is written in
// one language only, so a refusal is told by its error code in the page's language; the
// browser's own words for a network failure ("Failed to fetch") never reach the user.
import { ApiError } from "./api.ts";
import { errorText } from "./util.ts";

type Translate = (zh: string, en: string) => string;

export const accountServerUnreachable = (t: Translate) =>
  t("无法连接账户服务器，请检查网络后重试。", "Cannot reach the account server. Check your network and try again.");

const REFUSALS: Record<string, (t: Translate) => string> = {
  invalid_credentials: (t) => t("用户名或密码错误。", "Incorrect username or password."),
  invalid_code: (t) => t("验证码或激活码无效，或已过期。", "The code is invalid or has expired."),
  invalid_password: (t) => t("当前密码不正确。", "The current password is incorrect."),
  username_taken: (t) => t("用户名已被占用。", "That username is already taken."),
  unknown_email: (t) => t("该邮箱未绑定账户。", "No account uses that email."),
  already_bound: (t) => t("账户已绑定登录信息。", "This account already has sign-in details."),
  device_limit: (t) => t("在线设备数已达账户上限。", "The account's limit of devices online is reached."),
  unauthorized: (t) => t("登录已失效，请重新登录。", "Your session has expired. Please sign in again."),
};

// A failure of the account server's client rather than of the core.
export const isAccountFailure = (error: unknown) => error instanceof TypeError || error instanceof ApiError;

// The page's text for a failed request: a known refusal in the page's language, the network
// text when the server was out of reach, else the operation's own fallback. The time-out and
// the missing base address keep the client's texts, which the notice bar translates.
export function accountFailureText(error: unknown, fallback: string, t: Translate): string {
  if (error instanceof TypeError) return accountServerUnreachable(t);
  if (!(error instanceof ApiError)) return errorText(error, fallback);
  if (error.code === "timeout" || error.code === "no_base_address") return error.message;
  const refusal = error.code ? REFUSALS[error.code] : undefined;
  return refusal ? refusal(t) : fallback;
}
