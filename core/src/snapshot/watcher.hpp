// The watcher: which parts of the project may have changed since the last snapshot, so that
// the next one need only look there. It watches, through inotify, every directory the walk
// enters (walk_rules.hpp, the project's ignore file included) and nothing else: folders
// the rules leave out and the metadata directory are never watched. Any change of the
// ignore file itself makes the next answer `everything`, and the watches are made anew
// under the rules as they are then. Directories are followed as they are created, moved in,
// moved out, renamed and deleted.
//
// inotify is used directly: no packaged wrapper follows directory trees or reports a lost
// event any better, and the few calls needed are simpler than a dependency.
//
// Whenever it cannot be sure (the kernel dropped events, the watch limit was reached, the
// root was moved or removed, a watch vanished unexpectedly, any error) `take` answers
// `everything` and the caller walks the whole tree. After a dropped event or a vanished
// watch the watcher starts afresh on its own; once the watch limit has been reached it
// stops watching and every later `take` answers `everything`, and `notice` says once how
// to raise the limit.
//
// The metadata directory is not watched (the engine itself writes there all the time) and
// so is part of every answer, as a tree to walk. Hard links: a directory watch hears of a
// write only through the name it was made by, so every name of a file with more than one
// link is part of every answer, and a link made while watching gives `everything` (the
// file's other names are not known to the watcher). What it cannot hear of: a file written
// through a link made from outside the project while the watcher runs (the system tells no
// directory watch of a link made elsewhere).
//
// Costs: starting lists every folder the walk enters and reads each file's metadata once
// (for its link count); about 150 bytes per watched folder in this process, besides the
// system's own memory per watch. Nothing runs while the tree is idle.
//
// Threads: one thread at a time per watcher; it starts none of its own and never blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/fs.hpp"
#include "base/result.hpp"
#include "snapshot/walk_rules.hpp"

namespace tarnwick::snapshot {

// Relative paths here are the names below the root as the system gives them (raw bytes),
// components joined with `/`, without a trailing `/`; the root itself is "".
struct Changes {
    // Unsure: the next snapshot walks the whole tree.
    bool everything = false;
    // Directories whose direct entries (names, and every entry's metadata and content) may
    // have changed; what lies in their subdirectories is not included.
    std::vector<std::string> directories;
    // Directories whose whole subtree may have changed (made, moved in or out, removed, or
    // its permissions changed), whether or not they still exist.
    std::vector<std::string> trees;
    // Files whose metadata or content may have changed; they may no longer exist.
    std::vector<std::string> files;

    bool empty() const { return !everything && directories.empty() && trees.empty() && files.empty(); }
};

struct WatcherOptions {
    // The call that adds one watch; replaceable so that a full watch table can be shown.
    int (*add_watch)(int fd, const char* path, std::uint32_t mask) = nullptr;
    // Paths recorded between two answers beyond which the answer is `everything`.
    std::size_t max_recorded = 65536;
};

class Watcher {
public:
    // Watches `root` and every directory the walk would enter below it. Fails when the root
    // cannot be opened or watched; a watch limit reached is not a failure (see `notice`).
    static Result<Watcher> start(const std::filesystem::path& root, const WatcherOptions& options = {});

    Watcher(Watcher&&) noexcept = default;
    Watcher& operator=(Watcher&&) noexcept = default;
    ~Watcher() = default;

    // Readable when events wait; stays the same descriptor for the watcher's life.
    int fd() const { return inotify_.get(); }

    // Reads every event waiting now, without blocking; a poll loop calls it whenever `fd`
    // is readable, so the system's queue never fills while nobody asks.
    void drain();

    // What may have changed since the last `take` (or since `start`); it drains first, and
    // the record starts afresh. The caller takes its snapshot after this call: what
    // changes while it walks is in the next answer. After `everything` the watches have
    // been made anew, so the answers after it are precise again.
    Changes take();

    // Whether anything was recorded (or the watcher became unsure) since the last `take`,
    // as of the last `drain`. What the metadata directory stands for in every answer does
    // not count: nothing there is watched.
    bool pending() const { return everything_ || !directories_.empty() || !trees_.empty() || !files_.empty(); }

    // The watch limit was reached: nothing is heard of any more, and every answer is
    // `everything`.
    bool blind() const { return limit_reached_; }

    // Once only, after the watch limit was reached: what happened and how to raise it.
    std::optional<std::string> notice();

    // Directories watched now.
    std::size_t watched() const { return by_wd_.size(); }

private:
    Watcher() = default;

    Status rebuild();
    void stop_watching();
    void add_tree(const std::string& relative);
    void drop_tree(const std::string& relative);
    void unsure() { everything_ = true; }
    void on_event(int wd, std::uint32_t mask, std::uint32_t cookie, const char* name);
    void on_entry(const std::string& dir, const std::string& path, std::uint32_t mask, std::uint32_t cookie);
    Result<base::UniqueFd> open_root() const;
    std::optional<unsigned long> link_count(const std::string& relative) const;
    void forget_links_under(const std::string& relative);

    std::filesystem::path root_;
    Rules rules_;  // read again whenever the watches are made anew
    std::uint64_t root_device_ = 0;
    std::uint64_t root_inode_ = 0;
    WatcherOptions options_;
    base::UniqueFd inotify_;
    std::unordered_map<int, std::string> by_wd_;
    std::map<std::string, int> by_path_;  // sorted, so a subtree is one range

    bool everything_ = false;
    bool limit_reached_ = false;
    bool notice_given_ = false;
    std::set<std::string> directories_;
    std::set<std::string> trees_;
    std::set<std::string> files_;
    // Every known name of a file with more than one link.
    std::set<std::string> linked_;
    // Renames whose old name was a file with more than one link, by cookie.
    std::unordered_set<std::uint32_t> linked_moves_;
};

}  // namespace tarnwick::snapshot
