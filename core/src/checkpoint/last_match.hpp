// Which checkpoint the tree last matched: `.tarnwick/last_match`, written when a
// checkpoint is created (the tree was just read into it), when a creation finds nothing
// changed (the tree still is the checkpoint it compared with), and when a full restore has put a
// checkpoint back; removed before a full restore begins, so one that fails or is killed
// leaves none. A restore of chosen files leaves it alone: the tree last matched that
// checkpoint still, and comparing with it shows those files. A record is a hint for choosing what
// to compare with, never a claim about the tree: whoever reads it still compares. A
// record that cannot be read, or names a checkpoint that is gone, counts as none. The
// snapshot leaves the file out. Writes replace the file whole (temporary file, one
// rename); failures to write or remove it are for the caller to ignore: losing the hint
// costs nothing but the better default. Thread-safe (no shared state).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnwick::checkpoint::last_match {

namespace fs = std::filesystem;

inline constexpr std::string_view kFileName = "last_match";

enum class Event { created, unchanged, restored };

struct Record {
    std::string checkpoint_id;
    Event event = Event::created;
    std::string recorded_at;  // UTC, RFC 3339 with microseconds
};

// "created", "unchanged", "restored".
std::string_view event_text(Event event);

// Records `checkpoint_id` as matched now; `.tarnwick/` must exist (nothing is made).
Status record(const fs::path& root, const std::string& checkpoint_id, Event event);
// Removes the record; a missing one is fine.
Status forget(const fs::path& root);
// The record, or nothing when there is none or it cannot be read as one.
std::optional<Record> read(const fs::path& root);

}  // namespace tarnwick::checkpoint::last_match
