#include "restore/cache_refresh.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "snapshot/snapshot.hpp"
#include "snapshot/stat_cache.hpp"

namespace tarnwick::restore::cache_refresh {
namespace {

std::int64_t nanos(const struct timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + static_cast<std::int64_t>(ts.tv_nsec);
}

// The parent directory of each file in turn, kept open while neighbours share it.
class Parents {
public:
    explicit Parents(int root_fd) : root_fd_(root_fd) {}

    // The open parent of `relative` and the file's name in it; -1 when it cannot be opened.
    int open(std::string_view relative, std::string& name) {
        const auto slash = relative.rfind('/');
        const std::string_view parent =
            slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
        name.assign(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
        if (parent.empty()) return root_fd_;
        if (!fd_.valid() || parent != current_) {
            current_.assign(parent);
            fd_ = base::UniqueFd(base::open_below(root_fd_, current_.c_str(), O_RDONLY | O_DIRECTORY));
        }
        return fd_.valid() ? fd_.get() : -1;
    }

private:
    int root_fd_;
    std::string current_;
    base::UniqueFd fd_;
};

}  // namespace

void record(const fs::path& root, std::vector<File> files) {
    base::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid()) return;
    // Fixes the moment the new cache describes before any written file is looked at.
    auto session = snapshot::stat_cache::Session::begin(root_fd.get());
    if (!session) return;
    const auto old = snapshot::stat_cache::load(root);

    std::sort(files.begin(), files.end(),
              [](const File& a, const File& b) { return a.relative_path < b.relative_path; });
    snapshot::Snapshot known(root);
    Parents parents(root_fd.get());
    std::string name;
    std::size_t next_old = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const File& file = files[i];
        // A path written twice is left to the next snapshot.
        if ((i > 0 && files[i - 1].relative_path == file.relative_path) ||
            (i + 1 < files.size() && files[i + 1].relative_path == file.relative_path)) {
            continue;
        }
        const auto digest = base::digest_from_hex(file.hash);
        if (!digest) continue;
        snapshot::Snapshot::Entry entry;
        if (file.written != nullptr) {
            if (!file.written->checked) continue;
            const int dir = parents.open(file.relative_path, name);
            struct stat st {};
            if (dir < 0 || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            const std::int64_t mtime = nanos(st.st_mtim);
            if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_ino) != file.written->inode ||
                mtime != file.written->mtime_ns || static_cast<std::uint64_t>(st.st_size) != file.size ||
                nanos(st.st_ctim) <= mtime) {
                continue;
            }
            entry.set_identity(snapshot::stat_cache::identity_of(st));
        } else {
            // Left in place: the old cache's record still vouches for it, as long as it is
            // of this very content (the snapshot compares the rest when it uses it).
            if (!old) continue;
            const auto& records = old->records;
            while (next_old < records.size() && records[next_old].first < file.relative_path) ++next_old;
            if (next_old >= records.size() || records[next_old].first != file.relative_path) continue;
            const auto& r = records[next_old].second;
            if (r.hash != *digest || r.size != file.size) continue;
            entry.set_identity(snapshot::FileIdentity{r.mtime_ns, r.ctime_ns, r.inode, old->device, r.mode});
        }
        entry.size = file.size;
        entry.hash = *digest;
        known.add(file.relative_path, file.relative_path);
        auto& added = known.entry(known.size() - 1);
        entry.name_offset = added.name_offset;
        entry.text_length = added.text_length;
        entry.raw_length = added.raw_length;
        added = entry;
    }
    // Only records older than the session's moment are written (the cache's own rule).
    session->finish(known);
}

}  // namespace tarnwick::restore::cache_refresh
