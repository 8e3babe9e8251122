// The metadata directory `.tarnwick/` of a project root, where the catalogue, the store and
// every other file of the engine live. It must be a real directory of the project: one
// that is a link would send the catalogue, the objects and the daemon's socket into
// whatever folder it names, so every opening refuses it.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace tarnwick::base {

// <root>/.tarnwick
std::filesystem::path metadata_dir(const std::filesystem::path& root);

// Refuses a `.tarnwick` that is a symbolic link or not a directory; a missing one is fine.
Status check_metadata_dir(const std::filesystem::path& root);

// For commands that write: makes `.tarnwick/` when missing, refusing a link, and puts in it
// a `.gitignore` of `*` whenever that file is missing, so that git neither lists nor
// stages nor cleans the store. Removes the engine's temporary files in it and in
// `rust_objects/` whose process is gone. The root itself must exist.
Status ensure_metadata_dir(const std::filesystem::path& root);

}  // namespace tarnwick::base
