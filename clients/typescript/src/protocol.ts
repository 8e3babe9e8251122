// Requests and answers of tarnwick_engine, written against docs/schema/request.schema.json
// and docs/schema/response.schema.json; the tests validate the engine's real answers
// against those schemas and these types are checked by `tsc --strict`.

// ---- requests ----------------------------------------------------------------------------

/** The fields of each command (besides `command`). Optional fields may be left out or null. */
export interface RequestFields {
  // eslint-disable-next-line @typescript-eslint/ban-types -- no fields at all
  engine_info: {};
  checkpoint_create: {
    root: string;
    message: string;
    trigger?: string | null;
    git_commit_sha?: string | null;
    git_commit_message?: string | null;
  };
  checkpoint_list: { root: string };
  checkpoint_restore: { root: string; checkpoint_id: string };
  checkpoint_diff: { root: string; from_checkpoint_id: string; to_checkpoint_id: string };
  checkpoint_restore_preview: { root: string; checkpoint_id: string };
  checkpoint_restore_files_preview: { root: string; checkpoint_id: string; relative_paths: string[] };
  checkpoint_restore_files_safe: { root: string; checkpoint_id: string; relative_paths: string[] };
  checkpoint_restore_suggestions: { root: string; checkpoint_id: string; cap?: number | null };
  checkpoint_prune: { root: string; keep_latest: number };
  retention_apply: { root: string };
  backup_db_viewer_inspect: { root: string };
  backup_db_maintenance: { root: string; apply: boolean };
  backup_graph_summary: { root: string };
  project_scan: { root: string };
  secret_scan_diff: { diff_text: string; path_hint: string };
  ai_enhancement_status: { root: string };
  auto_backup_status: { root: string };
  anchor_list_meta: { root: string };
  ai_enhancement_set: { root: string; enabled: boolean };
  auto_backup_set: { root: string; enabled: boolean };
  anchor_set_intent: {
    root: string;
    anchor_name: string;
    intent: string;
    connects?: string[] | null;
    warning?: string | null;
    aliases?: string[] | null;
    description?: string | null;
  };
  memory_summary_read: { root: string; tool?: string };
  meaningful_overlap: { request_tokens: string[]; candidate_tokens: string[] };
}

export type CommandName = keyof RequestFields;

/** Every command, in the engine's table order. */
export const COMMANDS = [
  "engine_info", "checkpoint_create", "checkpoint_list", "checkpoint_restore", "checkpoint_diff",
  "checkpoint_restore_preview", "checkpoint_restore_files_preview", "checkpoint_restore_files_safe",
  "checkpoint_restore_suggestions", "checkpoint_prune", "retention_apply", "backup_db_viewer_inspect",
  "backup_db_maintenance", "backup_graph_summary", "project_scan", "secret_scan_diff", "ai_enhancement_status",
  "auto_backup_status", "anchor_list_meta", "ai_enhancement_set", "auto_backup_set", "anchor_set_intent",
  "memory_summary_read", "meaningful_overlap",
] as const satisfies readonly CommandName[];

// Compile-time: COMMANDS names every command of RequestFields.
type Unlisted = Exclude<CommandName, (typeof COMMANDS)[number]>;
const everyCommandListed: [Unlisted] extends [never] ? true : never = true;
void everyCommandListed;

/** One request, as written on the wire. */
export type EngineRequest<C extends CommandName = CommandName> = {
  [K in C]: { command: K } & RequestFields[K];
}[C];

/** The commands the daemon serves besides its own `engine_version` and `shutdown`. */
export type DaemonCommandName =
  | "engine_info"
  | "checkpoint_create"
  | "checkpoint_list"
  | "checkpoint_restore"
  | "checkpoint_diff"
  | "checkpoint_restore_preview"
  | "checkpoint_restore_files_preview"
  | "checkpoint_restore_files_safe"
  | "checkpoint_restore_suggestions"
  | "checkpoint_prune"
  | "retention_apply"
  | "backup_db_viewer_inspect"
  | "backup_db_maintenance"
  | "backup_graph_summary"
  | "project_scan";

export const DAEMON_COMMANDS: readonly DaemonCommandName[] = [
  "engine_info",
  "checkpoint_create",
  "checkpoint_list",
  "checkpoint_restore",
  "checkpoint_diff",
  "checkpoint_restore_preview",
  "checkpoint_restore_files_preview",
  "checkpoint_restore_files_safe",
  "checkpoint_restore_suggestions",
  "checkpoint_prune",
  "retention_apply",
  "backup_db_viewer_inspect",
  "backup_db_maintenance",
  "backup_graph_summary",
  "project_scan",
];

// ---- records -----------------------------------------------------------------------------

export interface ResponseFile {
  relative_path: string;
  size: number;
}

export interface ResponseCheckpoint {
  checkpoint_id: string;
  created_at: string;
  message: string;
  file_count: number;
  total_size_bytes: number;
  pinned: boolean;
  trigger: string | null;
  git_commit_message: string | null;
  files: ResponseFile[];
}

export interface DiffFile {
  relative_path: string;
  size: number;
}
export interface DiffModified {
  relative_path: string;
  before_size: number;
  after_size: number;
}
export interface DiffResult {
  added: DiffFile[];
  modified: DiffModified[];
  deleted: DiffFile[];
  summary: {
    added_count: number;
    modified_count: number;
    deleted_count: number;
    unchanged_count: number;
    net_size_bytes: number;
  };
}

export type PreviewStatus = "unchanged" | "will_replace" | "will_restore_missing" | "will_delete";
export interface PreviewFile {
  relative_path: string;
  status: PreviewStatus;
  current_size: number | null;
  backup_size: number | null;
}
export interface RestorePreview {
  checkpoint_id: string;
  selected_files: PreviewFile[];
  summary: { replace_count: number; restore_missing_count: number; delete_count: number; unchanged_count: number };
}

export interface RestoreSuggestion {
  relative_path: string;
  reason_code: "missing_now" | "recently_changed" | "high_change" | "changed_on_date";
}

export interface DbFileStats {
  database_bytes: number;
  wal_bytes: number;
  shm_bytes: number;
  total_bytes: number;
}
export interface RetentionPolicy {
  keep_latest: number;
  keep_daily_days: number;
  keep_weekly_weeks: number;
  max_total_size_bytes: number;
  max_age_days: number;
  min_keep: number;
}
export interface ObjectStore {
  exists: boolean;
  path: string;
  compression_summary: { compression: string; object_count: number }[];
  stored_size_bytes: number;
  original_size_bytes: number;
}
export interface ViewerCheckpoint {
  checkpoint_id: string;
  display_name: string;
  created_at: string;
  pinned: boolean;
  trigger: string | null;
  trigger_label: string;
  git_commit_sha: string | null;
  git_commit_message: string | null;
  file_count: number;
  total_size_bytes: number;
  original_size_bytes: number;
  stored_size_bytes: number;
  reused_file_count: number;
  changed_file_count: number;
  engine_version: string | null;
  parent_checkpoint_id: string | null;
  internal_badges: string[];
}
export interface GraphNode {
  id: string;
  name: string;
  path: string;
  size_bytes: number;
  children: GraphNode[];
}
export interface ProjectScanFile {
  path: string;
  category: string;
  imports: string[];
}
export interface SecretFinding {
  path: string;
  rule_id: string;
  line_number: number | null;
  snippet: string;
}

/** A free-form JSON object (anchor metadata, the working-memory summary). */
export type JsonObject = { [key: string]: JsonValue };
export type JsonValue = string | number | boolean | null | JsonValue[] | JsonObject;

// ---- answers -----------------------------------------------------------------------------

export interface OkResponse<R extends string = string> {
  status: "ok";
  result: R;
  checkpoint_id: string | null;
  created_at: string | null;
  message: string | null;
  file_count: number | null;
  total_size_bytes: number | null;
  files: ResponseFile[] | null;
  checkpoints: ResponseCheckpoint[] | null;
  pruned_count: number | null;
  pruned_bytes: number | null;
  diff: DiffResult | null;
  preview: RestorePreview | null;
  restored_count: number | null;
  suggestions: RestoreSuggestion[] | null;
  legacy_notice: string | null;
}

/** Every code an error answer may carry, as the response schema lists them (the tests compare). */
export const ERROR_CODES = [
  "CHECKPOINT_CREATE_FAILED",
  "CHECKPOINT_LIST_FAILED",
  "CHECKPOINT_RESTORE_FAILED",
  "CHECKPOINT_DIFF_FAILED",
  "CHECKPOINT_PREVIEW_FAILED",
  "CHECKPOINT_RESTORE_FILES_FAILED",
  "CHECKPOINT_SUGGESTIONS_FAILED",
  "CHECKPOINT_PRUNE_FAILED",
  "RETENTION_APPLY_FAILED",
  "BACKUP_DB_VIEWER_INSPECT_FAILED",
  "BACKUP_DB_MAINTENANCE_FAILED",
  "BACKUP_GRAPH_SUMMARY_FAILED",
  "PROJECT_SCAN_FAILED",
  "AI_ENHANCEMENT_STATUS_FAILED",
  "AUTO_BACKUP_STATUS_FAILED",
  "AI_ENHANCEMENT_SET_FAILED",
  "AUTO_BACKUP_SET_FAILED",
  "ANCHOR_SET_INTENT_FAILED",
  "MEMORY_SUMMARY_READ_FAILED",
  "MEMORY_AUDIT_APPEND_FAILED",
  "INVALID_JSON",
  "STDIN_READ_FAILED",
  "SERIALIZE_FAILED",
] as const;

export type ErrorCode = (typeof ERROR_CODES)[number];

/** The codes of the daemon's own error envelope. */
export const DAEMON_ERROR_CODES = ["INVALID_DAEMON_JSON", "DAEMON_ROOT_MISMATCH", "SERIALIZE_FAILED"] as const;

export type DaemonErrorCode = (typeof DAEMON_ERROR_CODES)[number];

export interface ErrorResponse {
  status: "error";
  code: ErrorCode;
  message: string;
}

export interface RetentionResponse {
  status: "ok";
  result: "retention_applied";
  pruned_count: number;
  planned_count: number;
  planned_bytes: number;
  reclaimed_bytes: number;
  partial_failure: boolean;
}

export interface DbViewerResponse {
  status: "ok";
  result: "backup_db_viewer_inspect";
  db_exists: boolean;
  db_path: string;
  db_file: DbFileStats;
  schema_version: string | null;
  checkpoint_count: number;
  rust_v2_count: number;
  legacy_count: number;
  cas_object_count: number;
  cas_ref_count: number;
  total_original_size_bytes: number;
  total_stored_size_bytes: number;
  auto_backup_on_commit: boolean;
  retention_policy: RetentionPolicy | null;
  object_store: ObjectStore;
  checkpoints: ViewerCheckpoint[];
  warnings: string[];
}

export interface DbMaintenanceResponse {
  status: "ok";
  result: "backup_db_maintenance";
  mode: string;
  db_exists: boolean;
  db_path: string;
  journal_mode: string | null;
  page_size: number;
  page_count: number;
  freelist_count: number;
  estimated_free_bytes: number;
  quick_check: string;
  planned_action: string;
  vacuum_recommended: boolean;
  checkpoint_recommended: boolean;
  backup_path: string | null;
  before: DbFileStats;
  after: DbFileStats;
  reclaimed_bytes: number;
  blockers: string[];
  warnings: string[];
}

export interface GraphSummaryResponse {
  status: "ok";
  result: "backup_graph_summary";
  db_exists: boolean;
  file_row_count: number;
  root: GraphNode;
  warnings: string[];
}

export interface ProjectScanResponse {
  status: "ok";
  result: "project_scan";
  files: ProjectScanFile[];
}
export interface SecretScanResponse {
  status: "ok";
  result: "secret_scan_diff";
  path_hint: string;
  findings: SecretFinding[];
}
export interface SettingResponse<R extends string = string> {
  status: "ok";
  result: R;
  enabled: boolean;
}
export interface AnchorMetaResponse {
  status: "ok";
  result: "anchor_list_meta";
  meta: JsonObject;
}
export interface AnchorIntentResponse {
  status: "ok";
  result: "anchor_set_intent";
  anchor_name: string;
  entry: JsonObject;
}
export interface MemorySummaryResponse {
  status: "ok";
  result: "memory_summary_read";
  payload: JsonObject;
}
export interface OverlapResponse {
  status: "ok";
  result: "meaningful_overlap";
  matches: string[];
}

/** The success answer of each command. */
export interface Answers {
  engine_info: OkResponse<"engine_info">;
  checkpoint_create: OkResponse<"created" | "no_changes">;
  checkpoint_list: OkResponse<"listed">;
  checkpoint_restore: OkResponse<"restored">;
  checkpoint_diff: OkResponse<"diffed">;
  checkpoint_restore_preview: OkResponse<"previewed">;
  checkpoint_restore_files_preview: OkResponse<"previewed">;
  checkpoint_restore_files_safe: OkResponse<"restored_files">;
  checkpoint_restore_suggestions: OkResponse<"suggested">;
  checkpoint_prune: OkResponse<"pruned">;
  retention_apply: RetentionResponse;
  backup_db_viewer_inspect: DbViewerResponse;
  backup_db_maintenance: DbMaintenanceResponse;
  backup_graph_summary: GraphSummaryResponse;
  project_scan: ProjectScanResponse;
  secret_scan_diff: SecretScanResponse;
  ai_enhancement_status: SettingResponse<"ai_enhancement_status">;
  auto_backup_status: SettingResponse<"auto_backup_status">;
  anchor_list_meta: AnchorMetaResponse;
  ai_enhancement_set: SettingResponse<"ai_enhancement_set">;
  auto_backup_set: SettingResponse<"auto_backup_set">;
  anchor_set_intent: AnchorIntentResponse;
  memory_summary_read: MemorySummaryResponse;
  meaningful_overlap: OverlapResponse;
}

/** Any answer line of the engine. */
export type EngineResponse = Answers[CommandName] | ErrorResponse;

// ---- daemon envelopes ----------------------------------------------------------------------

export type DaemonPayload =
  | EngineRequest<DaemonCommandName>
  | { command: "engine_version" }
  | { command: "shutdown" };

export interface DaemonEnvelope {
  request_id: string;
  payload: DaemonPayload;
}

export type DaemonResponseEnvelope =
  | { request_id: string; status: "ok"; result: "handled" | "engine_version" | "shutdown"; payload: EngineResponse | null }
  | { request_id: string; status: "error"; code: DaemonErrorCode; message: string };
