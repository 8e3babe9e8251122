// Writing one object's file inside an open store directory: the exclusively created
// temporary file beside it, its content (one zstd stream when that is strictly smaller,
// the plain bytes otherwise; how hard to try is the caller's `Attempt`), the read-back
// check of that temporary file and the one rename onto the object's name. A temporary file that fails the check is removed and
// never reaches the object's name, so a file there is always a verified object.
//
// Safe to call from several threads at once: each thread uses its own stream workspace.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "store/compressibility.hpp"
#include "store/store.hpp"

namespace tarnwick::store::content {

// Writes `name` in the directory `dir_fd` from the open `source_fd` (read from its current
// position). When the rename fails because another writer put the object in place
// meanwhile, that object is checked and taken instead.
Result<ObjectStorage> write_verified(int dir_fd, const std::string& name, std::string_view hash, std::uint64_t size,
                                     int source_fd, compressibility::Attempt attempt, pid_t pid);

// How the existing object `name` in `dir_fd` is stored: "none" when its plain bytes, else
// "zstd" when its decoded stream, reproduce `hash` and `size`; otherwise "backup object
// hash mismatch while being stored".
Result<ObjectStorage> infer_at(int dir_fd, const std::string& name, std::string_view hash, std::uint64_t size);

// Writes the open `source_fd` (read from its current position to its end, once, hashing
// every byte as it goes) to a new temporary file in `dir_fd`, in the same form as
// `write_verified`.
Result<StagedObject> stage(int dir_fd, int source_fd, std::uint64_t size, compressibility::Attempt attempt, pid_t pid);

// Opens the source read-only without following a link at its own name; a link fails with
// `layout::kSymlinkMessage`.
Result<base::UniqueFd> open_source(const fs::path& source);

}  // namespace tarnwick::store::content
