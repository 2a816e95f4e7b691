import type { Translate } from "../i18n/types.ts";
import type { PortHolder } from "./types.ts";

interface PortHolderText {
  title: string;
  user: string;
  program: string;
  advice: string;
}

// What the page says about the program holding the service's port: who it is, as far as the
// system tells, and what the user can do. Another user's program would receive the tokens of
// every agent set up with this address.
export function portHolderText(holder: PortHolder, t: Translate): PortHolderText {
  const unknown = t("无法得知", "Unknown");
  return {
    title: holder.sameUser
      ? t("端口被您的另一个程序占用", "The port is held by another of your programs")
      : t("端口被其他用户的程序占用", "The port is held by another user's program"),
    user: holder.user ? `${holder.user} (uid ${holder.uid})` : `uid ${holder.uid}`,
    program: holder.program ? `${holder.program}${holder.pid == null ? "" : ` (PID ${holder.pid})`}` : unknown,
    advice: holder.sameUser
      ? t(
          "请关闭该程序（或另一个正在运行的 MIVRA），然后关闭再开启本地 MCP 服务。",
          "Close that program (or the other MIVRA that is running), then turn the local MCP service off and on again.",
        )
      : t(
          "在它释放端口之前，不要使用按此地址配置的 Agent：它们会把访问凭证发给这个程序。请该用户或管理员关闭它，然后关闭再开启本地 MCP 服务。",
          "Until it lets go of the port, do not use agents set up with this address: they would send their tokens to that program. Ask that user or an administrator to stop it, then turn the local MCP service off and on again.",
        ),
  };
}

export function PortHolderNotice({ t, holder, port }: { t: Translate; holder: PortHolder; port: number }) {
  const text = portHolderText(holder, t);
  return (
    <section class="agent-card-box agent-alert" data-port-holder={holder.sameUser ? "own" : "foreign"}>
      <h2>{text.title}</h2>
      <dl class="agent-holder">
        <dt>{t("端口", "Port")}</dt>
        <dd class="ltr">{`127.0.0.1:${port}`}</dd>
        <dt>{t("用户", "User")}</dt>
        <dd class="ltr">{text.user}</dd>
        <dt>{t("程序", "Program")}</dt>
        <dd class="ltr">{text.program}</dd>
      </dl>
      <p>{text.advice}</p>
    </section>
  );
}
