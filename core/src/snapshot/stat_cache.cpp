/*
 * Keeps the stat cache in `.tarnwick/`: a `Session` creates a temporary file at its start, and
 * that file's times fix a moment on the file system's clock. `take_unchanged` then merges the
 * sorted snapshot with the old cache and copies the hash of every entry whose metadata matches
 * exactly and predates that old cache's own start. `finish` either discards the temporary file
 * when nothing would change, or writes the snapshot into it, renames it over the cache and clears
 * temporary files of killed engines. The calls run in the order `begin`, `take_unchanged`,
 * `finish`; a session destroyed with its temporary file still open unlinks it. `load` and `save`
 * read and write the cache on their own, each opening the root afresh.
 */
#include "snapshot/stat_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/hash.hpp"
#include "base/metadata_dir.hpp"
#include "base/os_error.hpp"
#include "base/time.hpp"
#include "snapshot/stat_cache_format.hpp"

namespace tarnwick::snapshot::stat_cache {
namespace {

// Temporary files of killed engines are removed once they are this old.
constexpr std::int64_t kStaleTempNs = std::int64_t{3600} * 1000000000;

// Whole nanoseconds since the epoch: {tv_sec 2, tv_nsec 500} gives 2000000500.
std::int64_t nanos(const struct timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + static_cast<std::int64_t>(ts.tv_nsec);
}

// Opens `.tarnwick/` below the open root, refusing a link there.
base::UniqueFd open_tarnwick(int root_fd) {
    // With O_NOFOLLOW a symbolic link named `.tarnwick` makes the open fail, and callers then act
    // as if there were no cache.
    return base::UniqueFd(::openat(root_fd, ".tarnwick", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes temporary cache files that killed engines left behind, judged by the clock of
// the file system they are on; those of engines still running are younger.
void remove_stale_temps(int tarnwick_fd, const std::string& own, std::int64_t now_ns) {
    // `fdopendir` takes ownership of the descriptor it is given and `closedir` closes it, so a
    // duplicate is handed over and `tarnwick_fd` stays open for the `fstatat` and `unlinkat` calls
    // below.
    const int dup = ::dup(tarnwick_fd);
    if (dup < 0) return;
    DIR* dir = ::fdopendir(dup);
    if (dir == nullptr) {
        ::close(dup);
        return;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(kTempPrefix) || !name.ends_with(".tmp") || name == own) continue;
        struct stat st {};
        // Only regular files are candidates; the mode is read without following links, so a link
        // is left alone.
        if (::fstatat(tarnwick_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // `now_ns` is the session's own moment on the same clock: at 10000 s, a temporary file
        // last changed at 6000 s is 4000 s old, past the hour, and is removed.
        if (now_ns - nanos(st.st_mtim) > kStaleTempNs) ::unlinkat(tarnwick_fd, entry->d_name, 0);
    }
    ::closedir(dir);
}

// The temporary file through which a new cache is written, and the moment its making
// fixes on the file system's clock.
struct Temp {
    std::string name;
    base::UniqueFd fd;
    std::int64_t taken_ns = 0;
    std::uint64_t device = 0;
};

std::optional<Temp> make_temp(int tarnwick_fd) {
    // The name joins the pid with a nanosecond clock plus the attempt number, and O_EXCL refuses
    // an existing file; only EEXIST leads to another attempt, up to four in all, and any other
    // error gives up at once.
    for (int attempt = 0; attempt < 4; ++attempt) {
        Temp temp;
        temp.name = std::string(kTempPrefix) + std::to_string(::getpid()) + "." +
                    std::to_string(base::unix_nanos() + static_cast<std::uint64_t>(attempt)) + ".tmp";
        const int fd =
            ::openat(tarnwick_fd, temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        temp.fd = base::UniqueFd(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            ::unlinkat(tarnwick_fd, temp.name.c_str(), 0);
            return std::nullopt;
        }
        // The earlier of the new file's mtime and ctime is the moment on the file system's clock;
        // `device` records which file system that clock belongs to.
        temp.taken_ns = std::min(nanos(st.st_mtim), nanos(st.st_ctim));
        temp.device = static_cast<std::uint64_t>(st.st_dev);
        return temp;
    }
    return std::nullopt;
}

// Writes through the open temporary file and renames it onto the cache's name; the
// temporary file is gone afterwards either way.
Status commit(int tarnwick_fd, const std::string& temp_name, base::UniqueFd temp, const struct stat& root,
              const Snapshot& snapshot, std::int64_t taken_ns, std::uint64_t device) {
    // Each step runs only if the previous one succeeded; the close is checked because write errors
    // can surface there, and the rename then replaces the cache in one step.
    Status written = write_contents(temp.get(), root, snapshot, taken_ns, device);
    if (written) written = temp.close();
    if (written && ::renameat(tarnwick_fd, temp_name.c_str(), tarnwick_fd, std::string(kFileName).c_str()) != 0) {
        written = fail(base::last_os_error());
    }
    if (!written) ::unlinkat(tarnwick_fd, temp_name.c_str(), 0);
    return written;
}

}  // namespace

// Only a non-empty value other than "0" disables the cache, so an unset variable, "" or "0" all
// leave it on.
bool disabled_by_environment() {
    const char* value = std::getenv("TARNWICK_NO_STAT_CACHE");
    return value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
}

FileIdentity identity_of(const struct stat& st) {
    return {nanos(st.st_mtim), nanos(st.st_ctim), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint32_t>(st.st_mode)};
}

// Every failure, a missing cache included, gives nullopt rather than an error: a missing or
// unreadable cache only means nothing is reused.
std::optional<CacheFile> load(const fs::path& root) {
    base::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid()) return std::nullopt;
    struct stat root_st {};
    if (::fstat(root_fd.get(), &root_st) != 0) return std::nullopt;
    const base::UniqueFd tarnwick = open_tarnwick(root_fd.get());
    if (!tarnwick.valid()) return std::nullopt;
    struct stat dir_st {};
    if (::fstat(tarnwick.get(), &dir_st) != 0) return std::nullopt;
    auto contents = Contents::read(tarnwick.get(), root_st, static_cast<std::uint64_t>(dir_st.st_dev));
    if (!contents) return std::nullopt;
    CacheFile out;
    out.taken_ns = contents->header().taken_ns;
    out.device = contents->header().device;
    const char* names = contents->names();
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < contents->size(); ++i) {
        const RawRecord r = contents->at(i);
        out.records.emplace_back(std::string(names + offset, r.text_length), r.record);
        // Each record's names lie back to back, text then raw, so the next starts after both: text
        // 5 and raw 0 move the offset by 5, text 5 and raw 7 by 12.
        offset += std::uint64_t{r.text_length} + r.raw_length;
    }
    return out;
}

// Unlike `load`, a failure here is returned with the path it concerns.
Status save(const fs::path& root, const Snapshot& snapshot, std::int64_t taken_ns) {
    base::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid()) return fail(base::os_failure("cannot open", root));
    struct stat root_st {};
    if (::fstat(root_fd.get(), &root_st) != 0) return fail(base::os_failure("cannot look at", root));
    const base::UniqueFd tarnwick = open_tarnwick(root_fd.get());
    if (!tarnwick.valid()) return fail(base::os_failure("cannot open", base::metadata_dir(root)));
    auto temp = make_temp(tarnwick.get());
    if (!temp) return fail("stat cache temporary file could not be made");
    auto saved = commit(tarnwick.get(), temp->name, std::move(temp->fd), root_st, snapshot, taken_ns, temp->device);
    if (!saved) return fail(base::failure_at("cannot save the stat cache in", base::metadata_dir(root), saved.error()));
    return saved;
}

// Kept behind a pointer so a moved-from `Session` holds nothing, and its destructor then does
// nothing.
struct Session::State {
    base::UniqueFd tarnwick;
    struct stat root {};
    Temp temp;
    std::optional<Contents> old;
    std::size_t taken = 0;  // files taken from the old cache
    bool same = false;      // the new cache would hold what the old one holds
};

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)), taken_ns_(state_->temp.taken_ns) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

// The descriptor is closed before the unlink; after `finish` it is no longer valid, so a finished
// session removes nothing here.
Session::~Session() {
    if (state_ && state_->temp.fd.valid()) {
        state_->temp.fd = base::UniqueFd();
        ::unlinkat(state_->tarnwick.get(), state_->temp.name.c_str(), 0);
    }
}

std::optional<Session> Session::begin(int root_fd) {
    if (disabled_by_environment()) return std::nullopt;
    auto state = std::make_unique<State>();
    // The root's metadata is taken now and compared by `Contents::read` with what the old cache
    // recorded.
    if (::fstat(root_fd, &state->root) != 0) return std::nullopt;
    state->tarnwick = open_tarnwick(root_fd);
    if (!state->tarnwick.valid()) return std::nullopt;
    // The moment is fixed before any project file is looked at: every change after it gets
    // a time no older than this one.
    auto temp = make_temp(state->tarnwick.get());
    if (!temp) return std::nullopt;
    state->temp = std::move(*temp);
    return Session(std::move(state));
}

std::size_t Session::take_unchanged(Snapshot& snapshot) {
    State& s = *state_;
    // The old cache is read against the device of the temporary file, which is the file system of
    // `.tarnwick/`.
    s.old = Contents::read(s.tarnwick.get(), s.root, s.temp.device);
    s.taken = 0;
    if (!s.old) return 0;
    const Contents& old = *s.old;
    const char* names = old.names();
    const std::int64_t taken = old.header().taken_ns;
    const std::uint64_t device = old.header().device;
    const std::size_t n = snapshot.size();
    // The merge below walks both lists once, in step, and is correct only when both are sorted by
    // their text.
    assert(snapshot.sorted_by_path());
    std::size_t next = 0;
    std::uint64_t offset = 0;
    RawRecord current{};
    if (old.size() > 0) current = old.at(0);
    for (std::size_t i = 0; i < n && next < old.size(); ++i) {
        Snapshot::Entry& e = snapshot.entry(i);
        const std::string_view text = snapshot.text_of(e);
        // Skips old records whose text sorts before the current entry, moving `offset` past each
        // one's text and raw names.
        while (next < old.size() && std::string_view(names + offset, current.text_length) < text) {
            offset += std::uint64_t{current.text_length} + current.raw_length;
            if (++next < old.size()) current = old.at(next);
        }
        if (next >= old.size() || std::string_view(names + offset, current.text_length) != text) continue;
        // When neighbouring entries share one text (different raw names that give the same NFC
        // path), no record can be tied to one of them, so none of them is taken from the cache.
        const bool repeated =
            (i > 0 && snapshot.relative_path(i - 1) == text) || (i + 1 < n && snapshot.relative_path(i + 1) == text);
        const std::string_view raw = current.raw_length == 0
                                         ? std::string_view(names + offset, current.text_length)
                                         : std::string_view(names + offset + current.text_length, current.raw_length);
        if (repeated || raw != snapshot.raw_of(e)) continue;
        const Record& r = current.record;
        // Only a record older than its own snapshot's start, of a regular file whose
        // metadata is exactly what the walk saw just now.
        if (r.mtime_ns >= taken || r.ctime_ns >= taken || !S_ISREG(e.mode) || e.device != device || e.size != r.size ||
            e.mtime_ns != r.mtime_ns || e.ctime_ns != r.ctime_ns || e.inode != r.inode || e.mode != r.mode) {
            continue;
        }
        e.hash = r.hash;
        e.from_cache = true;
        ++s.taken;
    }
    // The new cache would be identical only if every entry came from the old one and the counts
    // match: 10 entries, 10 taken and 10 old records give true; 11 old records mean a file went
    // away.
    s.same = s.taken == n && old.size() == n;
    s.old.reset();  // its memory is not needed any more
    return s.taken;
}

void Session::finish(const Snapshot& snapshot) {
    State& s = *state_;
    // Nothing changed: the temporary file is discarded and the old cache file stays as it is.
    if (s.same) {
        s.temp.fd = base::UniqueFd();
        ::unlinkat(s.tarnwick.get(), s.temp.name.c_str(), 0);
        return;
    }
    (void)commit(s.tarnwick.get(), s.temp.name, std::move(s.temp.fd), s.root, snapshot, s.temp.taken_ns, s.temp.device);
    remove_stale_temps(s.tarnwick.get(), s.temp.name, s.temp.taken_ns);
}

}  // namespace tarnwick::snapshot::stat_cache
