/*
 * Builds and reads the compact `Snapshot`, in which every entry points into one shared buffer of
 * names, and drives a whole-tree snapshot. `take_whole` runs the steps in a fixed order: open the
 * root, load the ignore rules, begin a stat cache session, walk, copy hashes the cache vouches
 * for, report progress, hash the rest on the pool, and only then let the cache write its file.
 * `take` hands the work to a live tree when the stat cache is asked for and one serves the root.
 * `collect` and `collect_with_workers` turn a cacheless `take` into plain `SnapshotFile` records.
 */
#include "snapshot/snapshot.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <thread>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "snapshot/live_tree.hpp"
#include "snapshot/pool.hpp"
#include "snapshot/stat_cache.hpp"
#include "snapshot/walk.hpp"
#include "snapshot/walk_rules.hpp"

namespace tarnwick::snapshot {
namespace {

constexpr std::size_t kMaxWorkers = 8;

// Tool, dependency and build folders (and macOS system and cloud folders) whose content is
// regenerated or not the user's own work.
constexpr std::array<std::string_view, 19> kIgnoredDirs = {
    ".git",        ".venv",     "venv",   "env",         "__pycache__",  "node_modules", "dist",
    "build",       "target",    ".next",  ".pnpm-store", ".idea",        ".vscode",      ".pytest_cache",
    ".mypy_cache", ".sisyphus", ".Trash", "Library",     "CloudStorage",
};

}  // namespace

std::span<const std::string_view> builtin_folder_names() { return kIgnoredDirs; }

// Joins the raw on-disk name, not the NFC text, so the path leads to the file the walk actually
// found.
fs::path Snapshot::path(std::size_t i) const { return root_ / fs::path(std::string(raw_path(i))); }

// Sizes `entries_` once and sets only the name fields; size, hash and metadata keep their zero
// defaults until hashing fills them in, and every offset must lie inside `names`.
Snapshot Snapshot::from_names(fs::path root, std::string names, const std::vector<Name>& order) {
    Snapshot out(std::move(root));
    out.names_ = std::move(names);
    out.entries_.resize(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        out.entries_[i].name_offset = order[i].offset;
        out.entries_[i].text_length = order[i].text_length;
        out.entries_[i].raw_length = order[i].raw_length;
    }
    return out;
}

// The text goes first and the raw name follows only when it differs. For example, text "a" and raw
// "a" add one byte and leave raw_length at 0, so `raw_of` falls back to the text.
void Snapshot::add(std::string_view text, std::string_view raw) {
    Entry entry;
    entry.name_offset = names_.size();
    entry.text_length = static_cast<std::uint32_t>(text.size());
    names_.append(text);
    if (raw != text) {
        entry.raw_length = static_cast<std::uint32_t>(raw.size());
        names_.append(raw);
    }
    entries_.push_back(entry);
}

void Snapshot::drop_unsettled() {
    // Erasing keeps the remaining entries in their order, so a sorted snapshot stays sorted.
    std::erase_if(entries_, [](const Entry& e) { return e.unsettled != Unsettled::no; });
}

bool Snapshot::sorted_by_path() const {
    // Each entry is compared with the one before it, so an empty or one-entry snapshot counts as
    // sorted.
    for (std::size_t i = 1; i < size(); ++i) {
        if (relative_path(i) < relative_path(i - 1)) return false;
    }
    return true;
}

std::vector<SnapshotFile> Snapshot::files() const {
    std::vector<SnapshotFile> out;
    out.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        out.push_back(SnapshotFile{std::string(relative_path(i)), path(i), entries_[i].size, hash_hex(i)});
    }
    return out;
}

bool is_ignored_dir(const WalkEntry& entry) {
    // A file is never ignored here, however it is named; a directory matches whatever its ASCII
    // case, so ".GIT" or "Node_Modules" counts too.
    if (!entry.is_directory) return false;
    // Names are matched as lossy UTF-8, but every ignored name is ASCII: a name holding any
    // non-ASCII byte differs from all of them either way, so the raw bytes give the answer.
    for (const auto ignored : kIgnoredDirs) {
        if (base::ascii_iequals(entry.name, ignored)) return true;
    }
    return false;
}

void mark_unsettled(Snapshot::Entry& entry, Unsettled why) {
    // Zeroes the content and metadata and clears `from_cache`, so the entry carries nothing a
    // later reader could take as the file's.
    entry.size = 0;
    entry.hash = Digest{};
    entry.set_identity(FileIdentity{});
    entry.from_cache = false;
    entry.unsettled = why;
}

std::size_t worker_count() { return base::worker_count(kMaxWorkers); }

Result<std::pair<std::string, std::uint64_t>> hash_file(const fs::path& path) {
    // Each call allocates its own buffer, so concurrent calls share no memory.
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(base::kStreamBuffer);
    auto digest = base::blake3_file(path, buffer.get(), base::kStreamBuffer);
    if (!digest) return fail(std::move(digest.error()));
    return std::pair{std::move(digest->hash), digest->size};
}

Result<Snapshot> take(const fs::path& root, const TakeOptions& options) {
    if (options.stat_cache) {
        // A live tree is looked for only when the stat cache is wanted; otherwise, or when none
        // serves the root, the tree is walked.
        if (auto live = LiveTree::serving(root)) return live->take(options);
    }
    return take_whole(root, options);
}

Result<Snapshot> take_whole(const fs::path& root, const TakeOptions& options) {
    // A `workers` of 0 picks the capped processor count; any other value is used as it stands.
    const std::size_t workers = options.workers == 0 ? worker_count() : options.workers;
    // The root is opened once; directories and files are reached relative to it. A root
    // that cannot be opened has no files to list.
    base::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Read afresh by every snapshot, so an edit of the ignore file counts from the next one.
    Rules rules;
    // When the root cannot be opened, the rules stay at their defaults, no cache session begins
    // and the walk gets the invalid descriptor.
    if (root_fd.valid()) {
        auto loaded = Rules::load(root_fd.get());
        if (!loaded) return fail(std::move(loaded.error()));
        rules = std::move(*loaded);
    }
    std::optional<stat_cache::Session> cache;
    // `begin` yields nothing when the environment disables the cache or `.tarnwick/` is missing,
    // and the snapshot then goes on without a cache.
    if (options.stat_cache && root_fd.valid()) cache = stat_cache::Session::begin(root_fd.get());

    auto snapshot = walk(root, root_fd.get(), cache.has_value(), workers, rules);
    if (!snapshot) return snapshot;
    // Must run before hashing: the entries it marks `from_cache` are the ones the pool leaves out
    // of its queue.
    if (cache) cache->take_unchanged(*snapshot);
    base::progress_stage(options.progress, base::ProgressStage::hashing, snapshot->size(), 0);
    // The pool reports only the files it reads, so the files the cache vouched for are reported
    // here to make the total add up.
    if (options.progress != nullptr) {
        for (const auto& entry : snapshot->entries()) {
            if (entry.from_cache) base::progress_file(options.progress, entry.size);
        }
    }
    if (auto hashed = hash_entries(*snapshot, root_fd.get(), workers, default_pool_hooks(), options.progress,
                                   ReadMode{options.settle, options.keep});
        !hashed) {
        // Returning here skips `finish`, so no cache is written for a failed snapshot; the
        // session's destructor removes its temporary file.
        return fail(std::move(hashed.error()));
    }
    if (cache) cache->finish(*snapshot);
    return snapshot;
}

Result<std::vector<SnapshotFile>> collect_with_workers(const fs::path& root, std::size_t workers,
                                                       base::Progress* progress) {
    // Stat cache off, so `take` always walks the whole tree; a worker count of 0 is raised to 1.
    auto snapshot = take(root, TakeOptions{false, std::max<std::size_t>(workers, 1), progress});
    if (!snapshot) return fail(std::move(snapshot.error()));
    return snapshot->files();
}

Result<std::vector<SnapshotFile>> collect(const fs::path& root, base::Progress* progress) {
    return collect_with_workers(root, worker_count(), progress);
}

}  // namespace tarnwick::snapshot
