// The object store's on-disk layout, shared by its writers, readers and sweeper: the
// store root and the directory walk that creates an object's directory without passing
// through a link, which leaves any directories it made in place on failure.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace tarnwick::store::layout {

namespace fs = std::filesystem;

// The failure of every store operation that meets a link where the layout has a
// directory or an object.
inline constexpr const char* kSymlinkMessage = "backup object path contains symlink";

// <root>/.tarnwick/rust_objects
fs::path store_root(const fs::path& root);

// Makes `directory` (inside the store root) and whatever is missing above it, down from
// the store root one component at a time. An existing component that is a link fails with
// "backup object path contains symlink" before anything is made through it, so the store
// never writes outside itself; `.tarnwick` above the store root is made as an ordinary
// directory when missing.
Status ensure_object_dir(const fs::path& root, const fs::path& directory);

}  // namespace tarnwick::store::layout
