// The project scan: every source file of a known language under a project root, with a
// one-word role and the modules it imports, sorted by path. Reads the tree directly (not
// the catalogue, nothing under `.tarnwick/`, which is an ignored name) and writes nothing.
// Files are read one at a time, only when their imports are extracted, and each file's
// text is dropped before the next is read. Runs on the caller's thread and shares no state.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "base/result.hpp"

namespace tarnwick::insight::project_scan {

struct ProjectScanFile {
    std::string path;      // relative to the root, `/` separators, invalid UTF-8 replaced
    std::string category;  // "entry", "core", "ui", "service" or "other"
    std::vector<std::string> imports;

    // {"path":…,"category":…,"imports":[…]}
    void write_json(base::JsonWriter& out) const;
};

struct ProjectScanReport {
    std::vector<ProjectScanFile> files;  // ascending byte order of `path`

    // The files as one compact JSON array.
    std::string files_json() const;
};

// Scans `project_root` as given (no canonicalization). Any error of the walk (the root or
// a directory below it cannot be read) fails the whole scan with the path and the system's
// error text; unreadable or non-UTF-8 file contents only mean no imports.
Result<ProjectScanReport> scan(const std::filesystem::path& project_root);

}  // namespace tarnwick::insight::project_scan
