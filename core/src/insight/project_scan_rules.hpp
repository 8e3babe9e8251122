// The fixed rules of the project scan, kept apart from the walk so each can be checked on
// its own: which names are ignored, which extensions are scanned, how a file's role is
// derived from its path and how imports are read from Python and script sources. All
// functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::insight::project_scan {

// A path component (raw bytes) equal to one of the ignored names once lower-cased.
bool is_ignored_component(std::string_view component);

// The lower-cased extension of a file name (raw bytes), or "" when it has none, is not
// UTF-8 or is not one of the scanned extensions.
std::string scanned_extension(std::string_view file_name);

// "entry", "core", "ui", "service" or "other" for the relative path `path` (text with `/`
// separators) of a file named `file_name` (raw bytes).
std::string_view classify(std::string_view path, std::string_view file_name);

// Whether imports are read for a (lower-cased, scanned) extension at all.
bool extracts_imports(std::string_view extension);

// Module specifiers of `text`, in order of first appearance, without duplicates.
std::vector<std::string> python_imports(std::string_view text);
std::vector<std::string> script_imports(std::string_view text);
std::vector<std::string> imports_for(std::string_view extension, std::string_view text);

}  // namespace tarnwick::insight::project_scan
