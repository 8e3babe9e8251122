#include "snapshot/pool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "snapshot/stat_cache.hpp"

namespace tarnwick::snapshot {
namespace {

std::function<void(std::string_view)>& mid_read_hook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

constexpr const char* kCannotStart = "snapshot worker could not start";
constexpr const char* kEndedAbnormally = "snapshot worker ended abnormally";
constexpr const char* kStillHolds = "snapshot worker still holds results";
constexpr const char* kLockFailed = "snapshot worker result lock failed";

// What the caller and every worker own together.
struct Shared {
    Shared(Snapshot& s, int fd, std::vector<std::size_t> q, const ReadMode& m)
        : snapshot(s), root_fd(fd), mode(m), queue(std::move(q)) {}

    Snapshot& snapshot;
    const int root_fd;
    const ReadMode& mode;

    std::mutex queue_mutex;
    const std::vector<std::size_t> queue;  // entries to hash, in snapshot order
    std::size_t next = 0;                  // the first not yet taken

    std::mutex results_mutex;
    std::optional<std::string> failure;  // the first failure recorded; later ones add nothing

    // A worker that failed while taking or holding the result lock, after which the
    // failure state can no longer be trusted, or anywhere else.
    std::atomic<bool> results_broken{false};
    std::atomic<bool> ended_abnormally{false};
};

// Exceptions (an allocation failure, a mutex error) must not leave the thread: that would
// end the process. They end this worker and are reported once all workers are joined.
void run_worker(const std::shared_ptr<Shared>& shared, const PoolHooks& hooks, base::Progress* progress) noexcept {
    bool at_results = false;
    try {
        const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(base::kStreamBuffer);
        std::string name;
        for (;;) {
            std::size_t index = 0;
            {
                std::lock_guard lock(shared->queue_mutex);
                if (shared->next == shared->queue.size()) return;
                index = shared->queue[shared->next++];
            }
            Snapshot::Entry& entry = shared->snapshot.entry(index);
            name.assign(shared->snapshot.raw_of(entry));
            // The one place a file's content is read for the snapshot. A file being written
            // meanwhile is read again, a few times at most, when the caller can do without it.
            const int attempts = shared->mode.settle ? kSettleAttempts : 1;
            Result<HashedFile> read;
            for (int attempt = 0; attempt < attempts; ++attempt) {
                read = hooks.hash_file(shared->root_fd, name.c_str(), buffer.get(), base::kStreamBuffer,
                                       shared->mode.keep);
                if (!read || read->unsettled == Unsettled::no) break;
            }
            if (read && read->unsettled != Unsettled::no && !shared->mode.settle) {
                if (read->gone != 0) {
                    read = fail(base::os_error_text(read->gone));
                } else {
                    read->unsettled = Unsettled::no;  // what the one read got, as it always was
                }
            }
            if (read) {
                if (read->unsettled != Unsettled::no) {
                    mark_unsettled(entry, read->unsettled);
                } else {
                    entry.size = read->size;
                    entry.hash = read->hash;
                    entry.set_identity(read->identity);
                }
                base::progress_file(progress, read->size);
                continue;
            }
            at_results = true;
            {
                std::lock_guard lock(shared->results_mutex);
                if (!shared->failure) shared->failure = std::move(read.error());
            }
            at_results = false;
        }
    } catch (...) {
        (at_results ? shared->results_broken : shared->ended_abnormally).store(true);
    }
}

}  // namespace

void set_mid_read_hook(std::function<void(std::string_view relative)> hook) { mid_read_hook() = std::move(hook); }

Result<HashedFile> read_file(int root_fd, const char* relative, unsigned char* buffer, std::size_t size,
                             const ContentReader& keep) {
    HashedFile out;
    // O_NONBLOCK: a path that became a pipe after it was listed must not block the open
    // forever. It changes nothing for regular files.
    const int raw = ::openat(root_fd, relative, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (raw < 0) {
        // Gone since the walk listed it: deleted, or in the middle of an editor's save.
        if (errno == ENOENT || errno == ENOTDIR) {
            out.gone = errno;
            out.unsettled = Unsettled::vanished;
            return out;
        }
        return fail(base::last_os_error());
    }
    base::UniqueFd fd(raw);
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0) return fail(base::last_os_error());
    out.identity = stat_cache::identity_of(before);
    if (const auto& hook = mid_read_hook()) hook(relative);
    ReadContent content;
    if (keep) {
        auto kept = keep(fd.get(), relative, static_cast<std::uint64_t>(before.st_size), buffer, size);
        if (!kept) return fail(std::move(kept.error()));
        content = std::move(*kept);
    } else {
        base::Blake3 hasher;
        for (;;) {
            auto n = base::read_some(fd.get(), buffer, size);
            if (!n) return fail(n.error());
            if (*n == 0) break;
            hasher.update(buffer, *n);
            content.size += *n;
        }
        content.hash = hasher.digest();
    }
    out.hash = content.hash;
    out.size = content.size;
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0) return fail(base::last_os_error());
    const FileIdentity then = stat_cache::identity_of(after);
    if (after.st_size != before.st_size || then.mtime_ns != out.identity.mtime_ns ||
        then.ctime_ns != out.identity.ctime_ns || out.size != static_cast<std::uint64_t>(before.st_size)) {
        out.unsettled = Unsettled::changed;
        return out;
    }
    if (content.commit) {
        if (auto committed = content.commit(); !committed) return fail(std::move(committed.error()));
    }
    return out;
}

PoolHooks default_pool_hooks() {
    return {
        [](std::function<void()> body) { return std::thread(std::move(body)); },
        read_file,
    };
}

Status hash_entries(Snapshot& snapshot, int root_fd, std::size_t workers, const PoolHooks& hooks,
                    base::Progress* progress, const ReadMode& mode) {
    std::vector<std::size_t> queue;
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        if (!snapshot.entry(i).from_cache) queue.push_back(i);
    }
    auto shared = std::make_shared<Shared>(snapshot, root_fd, std::move(queue), mode);

    if (workers == 0) workers = 1;
    std::vector<std::thread> threads;
    threads.reserve(workers);
    std::optional<std::string> start_failure;
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            threads.push_back(hooks.start_thread([shared, &hooks, progress] { run_worker(shared, hooks, progress); }));
        } catch (const std::system_error& error) {
            start_failure = std::string(kCannotStart) + ": " + base::os_error_text(error.code().value());
            break;
        } catch (...) {
            start_failure = kCannotStart;
            break;
        }
    }
    if (start_failure) {
        // The snapshot has failed already; the running workers need not hash the rest.
        std::lock_guard lock(shared->queue_mutex);
        shared->next = shared->queue.size();
    }
    for (auto& thread : threads) thread.join();

    if (start_failure) return fail(std::move(*start_failure));
    if (shared->ended_abnormally) return fail(kEndedAbnormally);
    // A finished std::thread has destroyed its copy of the worker body before join returns.
    if (shared.use_count() != 1) return fail(kStillHolds);
    if (shared->results_broken) return fail(kLockFailed);
    if (shared->failure) return fail(std::move(*shared->failure));
    return {};
}

}  // namespace tarnwick::snapshot
