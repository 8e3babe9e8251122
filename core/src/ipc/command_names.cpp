#include "ipc/daemon_protocol.hpp"
#include "ipc/protocol.hpp"

namespace tarnwick::ipc {

const std::vector<std::string_view>& command_names() {
    static const std::vector<std::string_view> names = {
        "engine_info", "checkpoint_create", "checkpoint_list", "checkpoint_restore", "checkpoint_diff",
        "checkpoint_restore_preview", "checkpoint_restore_files_preview", "checkpoint_restore_files_safe",
        "checkpoint_restore_suggestions", "checkpoint_prune", "retention_apply", "backup_db_viewer_inspect",
        "backup_db_maintenance", "backup_graph_summary", "project_scan", "secret_scan_diff",
        "ai_enhancement_status", "auto_backup_status", "anchor_list_meta", "ai_enhancement_set",
        "auto_backup_set", "anchor_set_intent", "memory_summary_read", "meaningful_overlap"};
    return names;
}

const std::vector<std::string_view>& daemon_command_names() {
    static const std::vector<std::string_view> names = {
        "engine_info", "engine_version", "shutdown", "checkpoint_create", "checkpoint_list",
        "checkpoint_restore", "checkpoint_diff", "checkpoint_restore_preview",
        "checkpoint_restore_files_preview", "checkpoint_restore_files_safe", "checkpoint_restore_suggestions",
        "checkpoint_prune", "retention_apply", "backup_db_viewer_inspect", "backup_db_maintenance",
        "backup_graph_summary", "project_scan"};
    return names;
}

}  // namespace tarnwick::ipc
