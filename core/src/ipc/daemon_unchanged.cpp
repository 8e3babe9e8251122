#include "ipc/daemon_unchanged.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/fs.hpp"
#include "base/metadata_dir.hpp"
#include "checkpoint/create_steps.hpp"
#include "db/schema.hpp"
#include "ipc/command_answers.hpp"
#include "security/disk.hpp"

namespace tarnwick::ipc {
namespace {

namespace fs = std::filesystem;

std::int64_t nanos(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// What a creation checks of the root before it reads anything: an unreadable root would
// walk as an empty project.
bool root_readable(const fs::path& root) {
    base::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.valid() && ::faccessat(AT_FDCWD, root.c_str(), R_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace

UnchangedTree::UnchangedTree(fs::path root, std::shared_ptr<snapshot::LiveTree> tree)
    : root_(std::move(root)),
      catalogue_path_(db::catalogue_path(root_)),
      log_path_(catalogue_path_.string() + "-wal"),
      tree_(std::move(tree)),
      whole_walk_at_(Clock::now()) {}

UnchangedTree::FileState UnchangedTree::file_state(const fs::path& path) {
    struct stat st {};
    FileState out;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
    out.exists = true;
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.size = st.st_size;
    out.modified_ns = nanos(st.st_mtim);
    return out;
}

std::optional<std::int64_t> UnchangedTree::data_version() {
    auto stmt = db_->cached("PRAGMA data_version");
    if (!stmt) return std::nullopt;
    auto row = (*stmt)->step();
    if (!row || !*row) return std::nullopt;
    auto value = (*stmt)->integer(0);
    if (!value) return std::nullopt;
    return *value;
}

void UnchangedTree::walk_whole_when_due(Clock::time_point now) {
    const auto whole = tree_->counts().whole;
    if (whole != whole_walks_seen_) {
        whole_walks_seen_ = whole;
        whole_walk_at_ = now;
    }
    if (now - whole_walk_at_ < kWholeWalkEvery) return;
    tree_->forget();
    match_.reset();
    whole_walk_at_ = now;
}

std::optional<EngineResponse> UnchangedTree::answer(const CheckpointCreate& request) {
    walk_whole_when_due(Clock::now());
    if (!match_ || !db_) return std::nullopt;
    const fs::path root(request.root);
    // A creation's own refusals come first, as they would.
    if (!security::disk::ensure_min_free_space(root) || !root_readable(root) || !base::ensure_metadata_dir(root)) {
        return std::nullopt;
    }
    if (file_state(catalogue_path_) != match_->catalogue || file_state(log_path_) != match_->log) return std::nullopt;
    const auto version = data_version();
    if (!version || *version != match_->data_version) return std::nullopt;
    if (!tree_->still(match_->generation)) return std::nullopt;
    ++answered_;
    return answers::unchanged(root, match_->checkpoint_id, request.message);
}

void UnchangedTree::after_full_way(bool succeeded) {
    match_.reset();
    due_ = succeeded;
}

void UnchangedTree::release() {
    match_.reset();
    due_ = false;
    db_.reset();
}

void UnchangedTree::settle() {
    if (!due_) return;
    due_ = false;
    match_ = prove();
}

// Whether `db_` is open on the file now at the catalogue's path; reopened (through the
// one opening every creation uses) when it is not.
bool UnchangedTree::connection_current() {
    const FileState now = file_state(catalogue_path_);
    if (!now.exists) {
        db_.reset();
        return false;
    }
    if (db_ && now.device == db_file_.device && now.inode == db_file_.inode) return db::initialize(*db_).has_value();
    db_.reset();
    auto opened = db::open_catalogue(root_);
    if (!opened) return false;
    // Opened by path: the file is the one named before and after the opening's reads.
    const FileState after = file_state(catalogue_path_);
    if (after.device != now.device || after.inode != now.inode) return false;
    db_ = std::move(*opened);
    db_file_ = after;
    return true;
}

std::optional<UnchangedTree::Match> UnchangedTree::prove() {
    auto last = tree_->last();
    if (!last || !connection_current()) return std::nullopt;
    Match match;
    match.generation = last->generation;
    const auto before = data_version();
    match.catalogue = file_state(catalogue_path_);
    match.log = file_state(log_path_);
    if (!before || match.catalogue.device != db_file_.device || match.catalogue.inode != db_file_.inode) {
        return std::nullopt;
    }
    bool unchanged = false;
    {
        auto read = base::sqlite::Transaction::begin(*db_, "BEGIN DEFERRED");
        if (!read) return std::nullopt;
        auto base_id = checkpoint::create::newest_base_id(*db_);
        if (!base_id || !*base_id) return std::nullopt;
        match.checkpoint_id = **base_id;
        if (!checkpoint::create::reject_equal_paths(last->snapshot)) return std::nullopt;
        auto rows = checkpoint::create::read_base_rows(*db_, match.checkpoint_id);
        if (!rows) return std::nullopt;
        // Compared as a creation compares: the merge when the rows are in order, the map
        // of the base's files when they are not.
        auto plan = checkpoint::create::plan_in_row_order(*rows, match.checkpoint_id, last->snapshot);
        if (!plan) {
            auto base = checkpoint::create::load_snapshot(*db_, match.checkpoint_id);
            if (!base) return std::nullopt;
            plan = checkpoint::create::plan(std::move(last->snapshot), *base);
        }
        unchanged = plan->unchanged;
    }
    // No commit came between the readings: the rows read are those of `data_version`.
    const auto after = data_version();
    if (!unchanged || !after || *after != *before || file_state(catalogue_path_) != match.catalogue ||
        file_state(log_path_) != match.log) {
        return std::nullopt;
    }
    match.data_version = *before;
    return match;
}

}  // namespace tarnwick::ipc
