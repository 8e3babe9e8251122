// Subsystem security/: the guards every writer and reader of the tree relies on: the
// path guard below (joining relative paths from requests and catalogue rows without leaving
// a base) and the free-space check made before creation and restores. May call: base only.
// Threads: pure functions and a statvfs call; safe from any thread.
//
// The path guard: joins a relative path that comes from a request or from the catalogue
// onto a base directory, refusing by its text alone anything that could name a place
// outside the base (absolute paths, `..` pieces, drive and network prefixes, with `/`
// and `\` both counted as separators). Purely lexical: it never touches the file system,
// so links inside the base are the callers' own concern.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnwick::security {

// `base` joined with `relative` unchanged, or nothing when `relative` is refused. An
// empty `relative` yields `base` with a trailing separator.
std::optional<std::filesystem::path> resolve_under(const std::filesystem::path& base, std::string_view relative);

}  // namespace tarnwick::security
