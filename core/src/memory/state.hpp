// The agent's working-memory summary: `.tarnwick/work_memory.json`, read only, completed
// with defaults for the ten known members and passed through otherwise. A document of a
// newer format version gets a downgrade warning. Reads never modify anything; pure apart
// from the one file read, and safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tarnwick::memory::state {

inline constexpr std::int64_t kMaxSupportedSchemaVersion = 1;
inline constexpr std::string_view kFileName = "work_memory.json";

// The ten members with their defaults: schema_version 1, active_intent and next_action
// null, six empty arrays, downgrade_warning "".
nlohmann::json default_payload();

// The summary of `root`: the default document when the file is missing or holds no object;
// a failure with the system's error text when it cannot be read as UTF-8, and
// "work_memory.json parse: <diagnostic>" when it is not one JSON value.
Result<nlohmann::json> read_summary(const std::filesystem::path& root);

}  // namespace tarnwick::memory::state
