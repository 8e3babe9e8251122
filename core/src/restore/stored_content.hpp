// One file of a checkpoint read back as bytes, for people who want to see it rather than
// have it written into the tree: its stored copy (the object, decoded, or the legacy copy)
// streamed piece by piece and checked against the row's size and BLAKE3 hash as it goes.
// A copy that is missing or does not hold what the row says is a failure that names the
// file and the object, never content passed off as the file's. Writes nothing; uses the
// caller's connection and thread; holds nothing between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "checkpoint/diff.hpp"

namespace tarnwick::restore::stored_content {

namespace fs = std::filesystem;
using base::sqlite::Connection;

// Receives the content in order; a failure it returns stops the reading and comes back
// unchanged.
using Sink = std::function<Status(std::string_view piece)>;

// Streams the content of `file`, a row of checkpoint `checkpoint_id` (`object_store` as
// `checkpoint::diff::is_object_store` says of it), to `sink`. The check ends with the last
// piece: on a failure `sink` may already have had part of the content.
Status stream(const fs::path& root, Connection& db, const std::string& checkpoint_id, bool object_store,
              const checkpoint::diff::StoredFile& file, const Sink& sink);

// The whole content, checked before it is returned, when the row says it is at most `cap`
// bytes; nothing (without reading it) when it is larger.
Result<std::optional<std::string>> read_whole(const fs::path& root, Connection& db, const std::string& checkpoint_id,
                                              bool object_store, const checkpoint::diff::StoredFile& file,
                                              std::uint64_t cap);

}  // namespace tarnwick::restore::stored_content
