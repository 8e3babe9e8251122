#include "ipc/daemon_watch.hpp"

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "ipc/handler.hpp"

namespace tarnwick::ipc {
namespace {

// A watching daemon lives for months between large creations, and the allocator's
// defaults suit short runs: every worker thread of a creation gets an arena of its own,
// and once a large block was freed, blocks up to its size stay in the heap instead of
// being mapped apart, so one creation's freed tens of MiB stay resident for good and the
// next creation's blocks land beside them. Large blocks mapped apart, two arenas, and
// the free pages handed back after each creation keep the daemon's resident size near
// what it uses. SQLite's page caches are held to 8 MiB together: a creation's own cache
// would take twice that for the rows it writes, and the answers and speed stay the same
// when it hands older pages back (measured with bench/watch_bench).
constexpr int kArenas = 2;
constexpr int kMappedApartFrom = 256 * 1024;
constexpr sqlite3_int64 kCatalogueCache = 8 * 1024 * 1024;

void tune_allocator() {
    ::mallopt(M_ARENA_MAX, kArenas);
    ::mallopt(M_MMAP_THRESHOLD, kMappedApartFrom);
    ::mallopt(M_TRIM_THRESHOLD, kMappedApartFrom);
    ::sqlite3_soft_heap_limit64(kCatalogueCache);
}

}  // namespace

AutoCheckpoints::AutoCheckpoints(std::filesystem::path root, WatchSettings settings,
                                 std::shared_ptr<snapshot::LiveTree> tree)
    : root_(std::move(root)),
      settings_(std::move(settings)),
      tree_(std::move(tree)),
      last_look_(Clock::now()),
      unchanged_(root_, tree_) {}

Result<std::unique_ptr<AutoCheckpoints>> AutoCheckpoints::start(const std::filesystem::path& root,
                                                                WatchSettings settings) {
    tune_allocator();
    auto tree = snapshot::LiveTree::start(root);
    if (!tree) return fail("daemon watch failed: " + tree.error());
    snapshot::LiveTree::serve(*tree);
    std::unique_ptr<AutoCheckpoints> out(new AutoCheckpoints(root, std::move(settings), std::move(*tree)));
    if (auto notice = out->tree_->notice()) out->tell({WatchReport::Kind::notice, std::nullopt, *notice});
    return out;
}

AutoCheckpoints::~AutoCheckpoints() { snapshot::LiveTree::stop_serving(); }

void AutoCheckpoints::tell(WatchReport report) const {
    if (settings_.report) settings_.report(report);
}

void AutoCheckpoints::heard(Clock::time_point now) {
    if (tree_->drain()) {
        last_change_ = now;
        if (!first_change_) first_change_ = now;
    }
    if (auto notice = tree_->notice()) tell({WatchReport::Kind::notice, std::nullopt, *notice});
}

std::optional<AutoCheckpoints::Clock::time_point> AutoCheckpoints::due() const {
    // Blind: nothing is heard, so a walk looks every max-wait.
    if (tree_->blind()) return last_look_ + settings_.max_wait;
    std::optional<Clock::time_point> at = retry_;
    if (first_change_) {
        const auto quiet_end = std::min(*last_change_ + settings_.quiet, *first_change_ + settings_.max_wait);
        at = at ? std::min(*at, quiet_end) : quiet_end;
    }
    return at;
}

void AutoCheckpoints::run_if_due(Clock::time_point now) {
    const auto when = due();
    if (!when || now < *when) return;
    first_change_.reset();
    last_change_.reset();
    retry_.reset();
    unchanged_.walk_whole_when_due(now);
    auto outcome = checkpoint::automatic::take(root_);
    trim_due_ = true;
    last_look_ = Clock::now();
    unchanged_.after_full_way(outcome.has_value());
    if (!outcome) {
        // A failure is told once until it changes or a checkpoint succeeds; the next change,
        // or max-wait at the latest, tries again.
        if (outcome.error() != last_failure_) tell({WatchReport::Kind::failed, std::nullopt, outcome.error()});
        last_failure_ = outcome.error();
        retry_ = last_look_ + settings_.max_wait;
        if (tree_->drain()) first_change_ = last_change_ = last_look_;
        return;
    }
    last_failure_.clear();
    for (auto& warning : outcome->warnings) tell({WatchReport::Kind::notice, std::nullopt, std::move(warning)});
    if (outcome->created) tell({WatchReport::Kind::created, std::move(*outcome), {}});
    // Changes heard while it ran but made after its snapshot wait for the next one.
    if (tree_->drain()) first_change_ = last_change_ = last_look_;
}

EngineResponse AutoCheckpoints::answer(EngineRequest request) {
    auto* create = std::get_if<CheckpointCreate>(&request);
    if (create == nullptr) {
        unchanged_.release();
        trim_due_ = true;
        return handle(std::move(request));
    }
    if (auto known = unchanged_.answer(*create)) return std::move(*known);
    trim_due_ = true;
    EngineResponse out = handle(std::move(request));
    const auto* ok = std::get_if<OkResponse>(&out);
    unchanged_.after_full_way(ok != nullptr && (ok->result == "created" || ok->result == "no_changes"));
    return out;
}

void AutoCheckpoints::settle() {
    unchanged_.settle();
    if (!trim_due_) return;
    trim_due_ = false;
    ::malloc_trim(0);
}

}  // namespace tarnwick::ipc
