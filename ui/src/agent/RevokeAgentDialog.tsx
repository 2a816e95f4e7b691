import type { Translate } from "../i18n/types.ts";
import { DialogActions, FormDialog } from "../components/FormDialog.tsx";
import type { McpAgent } from "./types.ts";

interface Props {
  t: Translate;
  agent: McpAgent;
  busy: boolean;
  onClose(): void;
  onConfirm(): void;
}

// Revoking cannot be undone: every client set up with the agent's token stops working. The page
// asks first; keyboard users land on Cancel.
export function RevokeAgentDialog({ t, agent, busy, onClose, onConfirm }: Props) {
  const submit = (e: Event) => {
    e.preventDefault();
    onConfirm();
  };
  return (
    <FormDialog
      t={t}
      id="revoke-agent-dialog"
      title={t("撤销「" + agent.name + "」的授权？", `Revoke "${agent.name}"?`)}
      locked={busy}
      onClose={onClose}
      onSubmit={submit}
    >
      <p class="dialog-text">
        {t(
          "该 Agent 的访问令牌将立即失效，用它配置的客户端需要重新配置；当前 VPN 连接不受影响。",
          "Its token stops working at once, and clients set up with it must be set up again; the VPN connection is not affected.",
        )}
      </p>
      <DialogActions
        t={t}
        danger
        cancelDisabled={busy}
        submitDisabled={busy}
        submitLabel={busy ? t("处理中…", "Working…") : t("撤销授权", "Revoke")}
        onCancel={onClose}
      />
    </FormDialog>
  );
}
