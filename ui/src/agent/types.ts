// What the core answers about the agent service and the routing policy.

export interface AgentPermissions {
  allowConnect: boolean;
  allowSwitchNode: boolean;
  allowAddProxyRules: boolean;
  allowAddDirectRules: boolean;
  allowDisconnect: boolean;
}

export type PermissionKey = keyof AgentPermissions;

export interface McpAgent {
  id: string;
  name: string;
  clientType: string;
  tokenPreview: string;
  scopes: string[];
  permissions: AgentPermissions;
  lastUsedAt: number | null;
  revokedAt: number | null;
}

export interface PendingConfirmation {
  confirmationId: string;
  agentName: string;
  action: string;
  summary: string;
  status: string;
  planId?: string | null;
  // UNIX seconds; past it the request can no longer be approved.
  expiresAt?: number;
  // A routing change's: the site its check will request once it is applied.
  verifyTarget?: string | null;
}

// What an open request's routing change does: a plan's, from the stored plan; a rollback's, what
// restoring its snapshot does to the rules in force.
export interface ApprovalPlan {
  addedRules: CustomRouteRule[];
  removedRules: CustomRouteRule[];
  currentSmartSplit: boolean;
  targetSmartSplit: boolean;
  changesDirectRoutes: boolean;
}

export interface AuditLogEntry {
  id: string;
  timestamp: number;
  actor: string;
  tool: string;
  status: string;
  summary: string;
}

export interface CustomRouteRule {
  id: string;
  ruleType: string;
  value: string;
  outbound: string;
  sourcePreset?: string | null;
  note?: string | null;
  createdBy?: string;
}

export interface RoutingSnapshot {
  snapshotId: string;
  policyVersion: number;
  reason: string;
  customRules: CustomRouteRule[];
  createdAt: number;
}

export interface ServicePreset {
  id: string;
  name: string;
  domainSuffix: string[];
}

export interface ClientConfigs {
  endpoint?: string;
  claudeCode: { cliCommand: string; mcpJson: string };
  codex: { configToml: string; stdioConfigToml?: string };
  universalStdio: { mcpJson: string };
}

// Who holds the service's port while it is not listening there, as far as the system tells.
export interface PortHolder {
  uid: number;
  user: string | null;
  sameUser: boolean;
  program: string | null;
  pid: number | null;
}

export interface McpState {
  enabled: boolean;
  listening: boolean;
  port: number;
  portHolder?: PortHolder | null;
  endpoint?: string;
  agents?: McpAgent[];
  pendingConfirmations?: PendingConfirmation[];
  approvalPlans?: Record<string, ApprovalPlan>;
  auditLog?: AuditLogEntry[];
  policy?: {
    policyVersion: number;
    smartSplit?: boolean;
    customRules?: CustomRouteRule[];
    snapshots?: RoutingSnapshot[];
  };
  servicePresets?: ServicePreset[];
  clientConfigs?: ClientConfigs;
}

export interface IssuedAgent {
  agent: McpAgent;
  plainToken: string;
  clientConfigs: ClientConfigs;
}

export interface RuleConflict {
  conflictSource: string;
  description: string;
}

export interface RoutingPlan {
  planId: string;
  basePolicyVersion: number;
  reconnectRequired: boolean;
  addedRules?: CustomRouteRule[];
  removedRules?: CustomRouteRule[];
  conflicts?: RuleConflict[];
}
