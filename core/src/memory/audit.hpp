// The memory audit log `.tarnwick/memory_audit.jsonl`: one compact JSON line per audited
// access to the agent's memory, each with a sequence number one above the highest already
// in the file. Appends from any number of threads and processes are serialized by the lock
// file `memory_audit.jsonl.lock` beside the log (base::acquire_lock: a 5 s wait on one holder, 30 s stale
// age). Lines are never rewritten; a failed append leaves no partial line behind and the
// lock released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.hpp"
#include "base/lock_file.hpp"
#include "base/result.hpp"

namespace tarnwick::memory::audit {

using OptText = std::optional<std::string>;
using base::LockGuard;

struct AuditTrigger {
    OptText id, action, source;
};

struct AuditPathsCount {
    std::uint32_t in_zone = 0, drift = 0, total = 0;
};

struct AuditRedaction {
    std::uint32_t secret_hits = 0, privacy_hits = 0, summarized_fields = 0;
};

struct MemoryAuditEvent {
    std::string event;
    std::string project_root_hash;
    std::string tool;
    std::string timestamp;
    std::string circuit_breaker_state;
    std::string result;
    AuditTrigger trigger;
    OptText capability_grant_id;
    OptText sandwich_checkpoint_id;
    OptText plan_id;
    OptText candidate_id;
    OptText option_id;
    OptText recommendation_provider;
    OptText memory_proposal_id;
    OptText handoff_draft_id;
    // 0 asks append_event to assign the next number.
    std::uint64_t sequence_number = 0;
    AuditPathsCount paths_count;
    AuditRedaction redaction;

    // One compact object, members (nested ones too) in ascending byte order of their keys.
    void write_json(base::JsonWriter& out) const;
};

inline constexpr std::string_view kLogFileName = "memory_audit.jsonl";
inline constexpr std::string_view kLockTimeoutMessage = "timed out waiting for memory audit append lock";

// <root>/.tarnwick/memory_audit.jsonl
std::filesystem::path log_path(const std::filesystem::path& root);

// `text` without surrounding white space, or `fallback` when that is empty or still holds
// white space inside.
std::string safe_label(std::string_view text, std::string_view fallback);

// An event stamped now for `root` (hashed by its canonical path). Cannot fail.
MemoryAuditEvent build_event(const std::filesystem::path& root, std::string_view event, std::string_view tool,
                             std::string_view result);

// Appends `event` as one line to the log at `log_file`, creating its directory and the
// file when missing.
Status append_event(const std::filesystem::path& log_file, MemoryAuditEvent event);

}  // namespace tarnwick::memory::audit
