// Telling, without making a snapshot, that the next one would be the last one again: the
// watching daemon answers an unchanged tree from this at the cost of a few system calls.
#include <fcntl.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "snapshot/live_tree.hpp"
#include "snapshot/walk.hpp"
#include "snapshot/walk_rules.hpp"

namespace tarnwick::snapshot {
namespace {

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool same_names(const Snapshot& a, std::size_t i, const Snapshot& b, std::size_t j) {
    return a.relative_path(i) == b.relative_path(j) && a.raw_path(i) == b.raw_path(j);
}

// The index of the first entry of `s` whose relative path does not sort before `text`.
std::size_t first_from(const Snapshot& s, std::string_view text) {
    std::size_t lo = 0, hi = s.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (s.relative_path(mid) < text) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// The index of the entry of `s` named `text` and `raw`, or `s.size()`.
std::size_t find_entry(const Snapshot& s, std::string_view text, std::string_view raw) {
    for (std::size_t i = first_from(s, text); i < s.size() && s.relative_path(i) == text; ++i) {
        if (s.raw_path(i) == raw) return i;
    }
    return s.size();
}

}  // namespace

std::uint64_t LiveTree::generation() {
    std::lock_guard lock(mutex_);
    return generation_;
}

std::optional<LiveTree::Last> LiveTree::last() {
    std::lock_guard lock(mutex_);
    if (!last_) return std::nullopt;
    return Last{*last_, generation_};
}

void LiveTree::forget() {
    std::lock_guard lock(mutex_);
    last_.reset();
}

bool LiveTree::still(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (!last_ || generation != generation_ || carried_) return false;
    watcher_.drain();
    if (watcher_.pending() || watcher_.blind()) return false;
    // What the watcher cannot hear of is in its record always; taken now, it must reach
    // the next snapshot unless it is found as it was.
    Changes changes = watcher_.take();
    const bool same = parts_unchanged(changes);
    if (!same) carried_ = std::move(changes);
    return same;
}

// Whether the parts of `changes` hold exactly the files of the last snapshot there, each
// with the metadata recorded when it was read and read after both its times. Only whole
// trees and single files are expected (the metadata directory, linked names) and only
// ASCII names: a snapshot's entries under an ASCII folder are then one run in its order.
bool LiveTree::parts_unchanged(const Changes& changes) {
    if (changes.everything || !changes.directories.empty()) return false;
    const Snapshot& last = *last_;
    base::UniqueFd root_fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid()) return false;
    auto rules = Rules::load(root_fd.get());
    if (!rules) return false;

    WalkParts parts;
    std::vector<std::size_t> expected;  // indexes into `last`
    std::vector<std::string> prefixes;
    for (const auto& tree : changes.trees) {
        if (tree.empty() || !is_ascii(tree)) return false;
        std::string prefix = tree + "/";
        // A tree the walk does not enter holds nothing in any snapshot.
        if (!walk_enters(*rules, tree.substr(tree.rfind('/') + 1), prefix)) continue;
        parts.trees.push_back(tree);
        std::size_t i = first_from(last, prefix);
        for (; i < last.size() && last.relative_path(i).starts_with(prefix); ++i) {
            if (!last.raw_path(i).starts_with(prefix)) return false;
            expected.push_back(i);
        }
        prefixes.push_back(std::move(prefix));
    }
    for (const auto& file : changes.files) {
        for (const auto& prefix : prefixes) {
            if (std::string_view(file).starts_with(prefix)) return false;  // parts must not overlap
        }
        parts.files.push_back(file);
        const std::size_t at = find_entry(last, relative_text(file), file);
        if (at != last.size()) expected.push_back(at);
    }
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

    auto found = walk_parts(root_, root_fd.get(), 1, *rules, parts);
    if (!found || found->size() != expected.size()) return false;
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const std::size_t i = expected[k];
        if (!same_names(*found, k, last, i)) return false;
        const Snapshot::Entry& now = found->entry(k);
        const Snapshot::Entry& then = last.entry(i);
        // As the live tree keeps a hash: same metadata, and written before the last
        // snapshot began, so no write within the tick it was read in can hide.
        if (now.size != then.size || now.mtime_ns != then.mtime_ns || now.ctime_ns != then.ctime_ns ||
            now.inode != then.inode || now.device != then.device || now.mode != then.mode ||
            now.mtime_ns >= last_began_ns_ || now.ctime_ns >= last_began_ns_) {
            return false;
        }
    }

    auto covered = [&](std::string_view raw) {
        for (const auto& prefix : prefixes) {
            if (raw.starts_with(prefix)) return true;
        }
        return std::find(parts.files.begin(), parts.files.end(), raw) != parts.files.end();
    };
    std::set<std::string, std::less<>> before, now;
    for (const auto& t : last.restore_temporaries()) {
        if (covered(t)) before.insert(t);
    }
    for (const auto& t : found->restore_temporaries()) now.insert(t);
    return before == now;
}

}  // namespace tarnwick::snapshot
