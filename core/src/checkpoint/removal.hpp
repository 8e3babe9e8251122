// The one way checkpoints leave the catalogue, shared by the prune by count (checkpoint.hpp)
// and the retention policy (retention.hpp): within one durable write transaction, check
// each checkpoint's row, lower its objects' counts and delete its rows. The callers differ
// only in the rules below and in how many checkpoints they hand over per transaction; the
// sweep of unreferenced objects and legacy directories that follows the commit stays theirs.
// Runs on the caller's thread with the caller's connection.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace tarnwick::checkpoint::removal {

namespace fs = std::filesystem;
using base::sqlite::Connection;

// Whether a pinned checkpoint named for removal goes. A pin protects a checkpoint whole:
// when spared, its row, file rows and object references all stay.
enum class Pins { removed, spared };

// What a named checkpoint whose row is gone means: a legacy checkpoint with at most a
// stray directory left (nothing of it in the store to release), or a plan that no longer
// matches the catalogue, which fails whole with "Query returned no rows".
enum class MissingRow { legacy, fails };

struct Rules {
    Pins pins;
    MissingRow missing_row;
};

struct Removed {
    std::vector<std::string> ids;       // those removed, in the order given
    std::vector<fs::path> legacy_dirs;  // of the legacy ones among them, to delete next
};

// Removes the given distinct checkpoints in one transaction that is on disk before this
// returns (`synchronous` raised to FULL for it), or changes nothing at all. Each object a
// removed file row names has its count lowered once per such row; a hash that is not one
// the store could have written fails the whole removal ("backup object hash is invalid").
// A legacy checkpoint whose id is no safe directory name fails it too.
//
// The write lock is taken before the first read, so what is released is exactly what is
// deleted: two removals racing for one checkpoint cannot both lower its objects' counts.
// A checkpoint's row and its file rows go together, because a row left without its files
// would restore as an empty project.
Result<Removed> remove_checkpoints(const fs::path& root, Connection& db, std::span<const std::string> ids, Rules rules);

}  // namespace tarnwick::checkpoint::removal
