// What `diff -p`, `diff --stat` and `show -p` print: for every file that differs between
// two sides (two checkpoints, or a checkpoint and the working tree) a header in the form
// patch tools read, its mode change, and its unified diff; binary files and files past
// the size limit are named with their sizes instead. Stored content is read only through
// checked reads (restore/stored_content.hpp), so a damaged object stops the output with
// an error that names it. At most two versions of one file are held at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/progress.hpp"
#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "checkpoint/diff.hpp"
#include "cli/context.hpp"
#include "cli/pager.hpp"

namespace tarnwick::cli::content_diff {

namespace fs = std::filesystem;

// Versions larger than this are named, not compared: the comparison holds both in memory.
inline constexpr std::uint64_t kShowLimit = 8ull << 20;

struct Side {
    std::optional<std::string> checkpoint_id;  // none: the working tree
    bool object_store = true;
    checkpoint::diff::StoredFiles files;
    std::map<std::string, fs::path> tree_paths;  // the working tree's files on disk
};

Result<Side> checkpoint_side(base::sqlite::Connection& db, const std::string& checkpoint_id);
// The tree as a snapshot sees it now (what a checkpoint would take).
Result<Side> tree_side(const fs::path& root, base::Progress* progress);

// Only the files equal to or below one of `paths` (project-relative); all when empty.
void keep_only(checkpoint::diff::StoredFiles& files, const std::vector<std::string>& paths);

struct Options {
    bool patch = false;
    bool stat = false;
};

// Prints the stat (when asked), then the patch (when asked), of `changes` (the comparison
// of `from` with `to`).
Status print(const Context& ctx, base::sqlite::Connection& db, const Side& from, const Side& to,
             const checkpoint::diff::DiffResult& changes, const Options& options, PagedOutput& out);

}  // namespace tarnwick::cli::content_diff
