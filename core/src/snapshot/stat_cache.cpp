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
#include "base/os_error.hpp"
#include "base/time.hpp"

namespace tarnwick::snapshot::stat_cache {
namespace {

// File layout (docs/formats.md), in the machine's byte order (the cache never leaves the
// machine; another byte order fails the version and record size checks): a 64-byte header,
// `count` records of 80 bytes in relative-path order, the names (each record's relative
// text, then its name on disk when that differs), and the BLAKE3 digest of everything
// before it.
constexpr char kMagic[8] = {'T', 'W', 'K', 'S', 'T', 'A', 'T', '\n'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kRecordSize = 80;
constexpr std::size_t kTrailerSize = 32;

// Header fields, by byte offset.
constexpr std::size_t kMagicAt = 0;         // kMagic, 8 bytes
constexpr std::size_t kVersionAt = 8;       // u32 kVersion
constexpr std::size_t kRecordSizeAt = 12;   // u32 kRecordSize
constexpr std::size_t kCountAt = 16;        // u64 number of records
constexpr std::size_t kNamesAt = 24;        // u64 bytes of the name area
constexpr std::size_t kTakenAt = 32;        // i64 ns: the moment the snapshot began
constexpr std::size_t kDeviceAt = 40;       // u64 device of `.tarnwick/` (the clock's file system)
constexpr std::size_t kRootDeviceAt = 48;   // u64 device of the project root
constexpr std::size_t kRootInodeAt = 56;    // u64 inode of the project root
static_assert(kRootInodeAt + 8 == kHeaderSize);

// Record fields, by byte offset within the record.
constexpr std::size_t kSizeAt = 0;          // u64 file size
constexpr std::size_t kMtimeAt = 8;         // i64 modification time, ns
constexpr std::size_t kCtimeAt = 16;        // i64 change time, ns
constexpr std::size_t kInodeAt = 24;        // u64 inode
constexpr std::size_t kModeAt = 32;         // u32 st_mode
constexpr std::size_t kTextLengthAt = 36;   // u32 bytes of the relative path's text
constexpr std::size_t kRawLengthAt = 40;    // u32 bytes of the name on disk, 0 when it equals the text
constexpr std::size_t kReservedAt = 44;     // u32, written 0
constexpr std::size_t kHashAt = 48;         // 32-byte BLAKE3 digest of the content
static_assert(kHashAt + 32 == kRecordSize);
// A cache larger than this is not read (it would describe tens of millions of files).
constexpr std::uint64_t kMaxFileSize = std::uint64_t{4} << 30;
// Temporary files of killed engines are removed once they are this old.
constexpr std::int64_t kStaleTempNs = std::int64_t{3600} * 1000000000;
constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;

struct Header {
    std::uint64_t count = 0;
    std::uint64_t names = 0;
    std::int64_t taken_ns = 0;
    std::uint64_t device = 0;
    std::uint64_t root_device = 0;
    std::uint64_t root_inode = 0;
};

template <class T>
T load_at(const unsigned char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

template <class T>
void store_at(unsigned char* p, T value) {
    std::memcpy(p, &value, sizeof value);
}

std::int64_t nanos(const struct timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + static_cast<std::int64_t>(ts.tv_nsec);
}

// One record's fixed part as laid out in the file.
struct RawRecord {
    Record record;
    std::uint32_t text_length = 0;
    std::uint32_t raw_length = 0;
};

RawRecord decode_record(const unsigned char* p) {
    RawRecord out;
    out.record.size = load_at<std::uint64_t>(p + kSizeAt);
    out.record.mtime_ns = load_at<std::int64_t>(p + kMtimeAt);
    out.record.ctime_ns = load_at<std::int64_t>(p + kCtimeAt);
    out.record.inode = load_at<std::uint64_t>(p + kInodeAt);
    out.record.mode = load_at<std::uint32_t>(p + kModeAt);
    out.text_length = load_at<std::uint32_t>(p + kTextLengthAt);
    out.raw_length = load_at<std::uint32_t>(p + kRawLengthAt);
    std::memcpy(out.record.hash.data(), p + kHashAt, 32);
    return out;
}

void encode_record(unsigned char* p, const Snapshot::Entry& e) {
    store_at(p + kSizeAt, e.size);
    store_at(p + kMtimeAt, e.mtime_ns);
    store_at(p + kCtimeAt, e.ctime_ns);
    store_at(p + kInodeAt, e.inode);
    store_at(p + kModeAt, e.mode);
    store_at(p + kTextLengthAt, e.text_length);
    store_at(p + kRawLengthAt, e.raw_length);
    store_at(p + kReservedAt, std::uint32_t{0});
    std::memcpy(p + kHashAt, e.hash.data(), 32);
}

// The cache file as read and checked: its bytes, kept whole while a snapshot uses it.
class Contents {
public:
    const Header& header() const { return header_; }
    std::size_t size() const { return static_cast<std::size_t>(header_.count); }
    RawRecord at(std::size_t index) const { return decode_record(bytes_.get() + kHeaderSize + index * kRecordSize); }
    const char* names() const {
        return reinterpret_cast<const char*>(bytes_.get() + kHeaderSize + size() * kRecordSize);
    }

    static std::optional<Contents> read(int tarnwick_fd, const struct stat& root, std::uint64_t device);

private:
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t size_ = 0;
    Header header_;
};

// Reads exactly `size` bytes; false on any error or a short file.
bool read_all(int fd, unsigned char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<Contents> Contents::read(int tarnwick_fd, const struct stat& root, std::uint64_t device) {
    // No link is followed at the name, and a pipe or device standing there must not block
    // the open or the reads: only a regular file is read at all.
    const int raw = ::openat(tarnwick_fd, std::string(kFileName).c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (raw < 0) return std::nullopt;
    base::UniqueFd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    if (file_size < kHeaderSize + kTrailerSize || file_size > kMaxFileSize) return std::nullopt;

    Contents out;
    out.size_ = static_cast<std::size_t>(file_size);
    out.bytes_ = std::make_unique_for_overwrite<unsigned char[]>(out.size_);
    // One byte more than the file holds must not come: a file still growing is not read.
    unsigned char extra = 0;
    if (!read_all(fd.get(), out.bytes_.get(), out.size_) || ::read(fd.get(), &extra, 1) != 0) {
        return std::nullopt;
    }
    const unsigned char* p = out.bytes_.get();
    if (std::memcmp(p + kMagicAt, kMagic, sizeof kMagic) != 0) return std::nullopt;
    if (load_at<std::uint32_t>(p + kVersionAt) != kVersion || load_at<std::uint32_t>(p + kRecordSizeAt) != kRecordSize) {
        return std::nullopt;
    }
    Header& h = out.header_;
    h.count = load_at<std::uint64_t>(p + kCountAt);
    h.names = load_at<std::uint64_t>(p + kNamesAt);
    h.taken_ns = load_at<std::int64_t>(p + kTakenAt);
    h.device = load_at<std::uint64_t>(p + kDeviceAt);
    h.root_device = load_at<std::uint64_t>(p + kRootDeviceAt);
    h.root_inode = load_at<std::uint64_t>(p + kRootInodeAt);
    const std::uint64_t body = file_size - kHeaderSize - kTrailerSize;
    if (h.count > body / kRecordSize || h.names != body - h.count * kRecordSize) return std::nullopt;

    base::Blake3 hasher;
    hasher.update(p, static_cast<std::size_t>(file_size - kTrailerSize));
    const Digest sum = hasher.digest();
    if (std::memcmp(sum.data(), p + file_size - kTrailerSize, kTrailerSize) != 0) return std::nullopt;

    // Another project's copy (or this project moved to another file system) describes
    // other inodes: its records could only ever miss.
    if (h.root_device != static_cast<std::uint64_t>(root.st_dev) ||
        h.root_inode != static_cast<std::uint64_t>(root.st_ino) || h.device != device) {
        return std::nullopt;
    }

    // Names must fill the name area exactly and come in strictly increasing order, which
    // the pairing with a sorted snapshot relies on.
    const char* names = out.names();
    std::uint64_t offset = 0;
    std::string_view previous;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const RawRecord r = out.at(i);
        const std::uint64_t length = std::uint64_t{r.text_length} + r.raw_length;
        if (r.text_length == 0 || length > h.names - offset) return std::nullopt;
        const std::string_view text(names + offset, r.text_length);
        if (i > 0 && !(previous < text)) return std::nullopt;
        previous = text;
        offset += length;
    }
    if (offset != h.names) return std::nullopt;
    return out;
}

// Opens `.tarnwick/` below the open root, refusing a link there.
base::UniqueFd open_tarnwick(int root_fd) {
    return base::UniqueFd(::openat(root_fd, ".tarnwick", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes temporary cache files that killed engines left behind, judged by the clock of
// the file system they are on; those of engines still running are younger.
void remove_stale_temps(int tarnwick_fd, const std::string& own, std::int64_t now_ns) {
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
        if (::fstatat(tarnwick_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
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
    for (int attempt = 0; attempt < 4; ++attempt) {
        Temp temp;
        temp.name = std::string(kTempPrefix) + std::to_string(::getpid()) + "." +
                    std::to_string(base::unix_nanos() + static_cast<std::uint64_t>(attempt)) + ".tmp";
        const int fd = ::openat(tarnwick_fd, temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                0666);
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
        temp.taken_ns = std::min(nanos(st.st_mtim), nanos(st.st_ctim));
        temp.device = static_cast<std::uint64_t>(st.st_dev);
        return temp;
    }
    return std::nullopt;
}

// For debug assertions: relative paths in byte order, equal ones allowed as neighbours.
[[maybe_unused]] bool sorted_by_path(const Snapshot& snapshot) {
    for (std::size_t i = 1; i < snapshot.size(); ++i) {
        if (snapshot.relative_path(i) < snapshot.relative_path(i - 1)) return false;
    }
    return true;
}

bool recordable(const Snapshot::Entry& e, std::int64_t taken_ns, std::uint64_t device) {
    return S_ISREG(e.mode) && e.device == device && e.mtime_ns < taken_ns && e.ctime_ns < taken_ns &&
           e.text_length > 0;
}

// Buffered writes that also feed the trailer's digest.
class Out {
public:
    explicit Out(int fd) : fd_(fd) { buffer_.reserve(kWriteBuffer); }
    void put(const void* data, std::size_t size) {
        hasher_.update(data, size);
        const auto* bytes = static_cast<const unsigned char*>(data);
        while (size > 0 && ok_) {
            const std::size_t room = kWriteBuffer - buffer_.size();
            const std::size_t n = std::min(room, size);
            buffer_.insert(buffer_.end(), bytes, bytes + n);
            bytes += n;
            size -= n;
            if (buffer_.size() == kWriteBuffer) flush();
        }
    }
    Status finish() {
        const Digest sum = hasher_.digest();
        buffer_.insert(buffer_.end(), sum.begin(), sum.end());
        flush();
        if (!ok_) return fail(error_);
        return {};
    }

private:
    void flush() {
        if (!ok_ || buffer_.empty()) return;
        auto written = base::write_full(fd_, std::string_view(reinterpret_cast<const char*>(buffer_.data()),
                                                             buffer_.size()));
        if (!written) {
            ok_ = false;
            error_ = written.error();
        }
        buffer_.clear();
    }

    int fd_;
    std::vector<unsigned char> buffer_;
    base::Blake3 hasher_;
    bool ok_ = true;
    std::string error_;
};

Status write_contents(int fd, const struct stat& root, const Snapshot& snapshot, std::int64_t taken_ns,
                      std::uint64_t device) {
    // The reader refuses names out of order.
    assert(sorted_by_path(snapshot));
    Header h;
    h.taken_ns = taken_ns;
    h.device = device;
    h.root_device = static_cast<std::uint64_t>(root.st_dev);
    h.root_inode = static_cast<std::uint64_t>(root.st_ino);
    const auto& entries = snapshot.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        // Two files of one path (names that differ only in normalization) are left out:
        // a record must name one file.
        const bool repeated = (i > 0 && snapshot.text_of(entries[i - 1]) == snapshot.text_of(e)) ||
                              (i + 1 < entries.size() && snapshot.text_of(entries[i + 1]) == snapshot.text_of(e));
        if (repeated || !recordable(e, taken_ns, device)) continue;
        ++h.count;
        h.names += std::uint64_t{e.text_length} + e.raw_length;
    }
    unsigned char header[kHeaderSize] = {};
    std::memcpy(header + kMagicAt, kMagic, sizeof kMagic);
    store_at(header + kVersionAt, kVersion);
    store_at(header + kRecordSizeAt, static_cast<std::uint32_t>(kRecordSize));
    store_at(header + kCountAt, h.count);
    store_at(header + kNamesAt, h.names);
    store_at(header + kTakenAt, h.taken_ns);
    store_at(header + kDeviceAt, h.device);
    store_at(header + kRootDeviceAt, h.root_device);
    store_at(header + kRootInodeAt, h.root_inode);

    Out out(fd);
    out.put(header, sizeof header);
    auto visit = [&](auto&& emit) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& e = entries[i];
            const bool repeated =
                (i > 0 && snapshot.text_of(entries[i - 1]) == snapshot.text_of(e)) ||
                (i + 1 < entries.size() && snapshot.text_of(entries[i + 1]) == snapshot.text_of(e));
            if (!repeated && recordable(e, taken_ns, device)) emit(e);
        }
    };
    visit([&](const Snapshot::Entry& e) {
        unsigned char record[kRecordSize];
        encode_record(record, e);
        out.put(record, sizeof record);
    });
    visit([&](const Snapshot::Entry& e) {
        const std::string_view text = snapshot.text_of(e);
        out.put(text.data(), text.size());
        if (e.raw_length > 0) {
            const std::string_view raw = snapshot.raw_of(e);
            out.put(raw.data(), raw.size());
        }
    });
    return out.finish();
}

// Writes through the open temporary file and renames it onto the cache's name; the
// temporary file is gone afterwards either way.
Status commit(int tarnwick_fd, const std::string& temp_name, base::UniqueFd temp, const struct stat& root,
              const Snapshot& snapshot, std::int64_t taken_ns, std::uint64_t device) {
    Status written = write_contents(temp.get(), root, snapshot, taken_ns, device);
    if (written) written = temp.close();
    if (written && ::renameat(tarnwick_fd, temp_name.c_str(), tarnwick_fd, std::string(kFileName).c_str()) != 0) {
        written = fail(base::last_os_error());
    }
    if (!written) ::unlinkat(tarnwick_fd, temp_name.c_str(), 0);
    return written;
}

}  // namespace

bool disabled_by_environment() {
    const char* value = std::getenv("TARNWICK_NO_STAT_CACHE");
    return value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
}

FileIdentity identity_of(const struct stat& st) {
    return {nanos(st.st_mtim), nanos(st.st_ctim), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint32_t>(st.st_mode)};
}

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
        offset += std::uint64_t{r.text_length} + r.raw_length;
    }
    return out;
}

Status save(const fs::path& root, const Snapshot& snapshot, std::int64_t taken_ns) {
    base::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid()) return fail(base::last_os_error());
    struct stat root_st {};
    if (::fstat(root_fd.get(), &root_st) != 0) return fail(base::last_os_error());
    const base::UniqueFd tarnwick = open_tarnwick(root_fd.get());
    if (!tarnwick.valid()) return fail(base::last_os_error());
    auto temp = make_temp(tarnwick.get());
    if (!temp) return fail("stat cache temporary file could not be made");
    return commit(tarnwick.get(), temp->name, std::move(temp->fd), root_st, snapshot, taken_ns, temp->device);
}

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

Session::~Session() {
    if (state_ && state_->temp.fd.valid()) {
        state_->temp.fd = base::UniqueFd();
        ::unlinkat(state_->tarnwick.get(), state_->temp.name.c_str(), 0);
    }
}

std::optional<Session> Session::begin(int root_fd) {
    if (disabled_by_environment()) return std::nullopt;
    auto state = std::make_unique<State>();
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
    s.old = Contents::read(s.tarnwick.get(), s.root, s.temp.device);
    s.taken = 0;
    if (!s.old) return 0;
    const Contents& old = *s.old;
    const char* names = old.names();
    const std::int64_t taken = old.header().taken_ns;
    const std::uint64_t device = old.header().device;
    const std::size_t n = snapshot.size();
    assert(sorted_by_path(snapshot));
    std::size_t next = 0;
    std::uint64_t offset = 0;
    RawRecord current{};
    if (old.size() > 0) current = old.at(0);
    for (std::size_t i = 0; i < n && next < old.size(); ++i) {
        Snapshot::Entry& e = snapshot.entry(i);
        const std::string_view text = snapshot.text_of(e);
        while (next < old.size() && std::string_view(names + offset, current.text_length) < text) {
            offset += std::uint64_t{current.text_length} + current.raw_length;
            if (++next < old.size()) current = old.at(next);
        }
        if (next >= old.size() || std::string_view(names + offset, current.text_length) != text) continue;
        const bool repeated = (i > 0 && snapshot.relative_path(i - 1) == text) ||
                              (i + 1 < n && snapshot.relative_path(i + 1) == text);
        const std::string_view raw = current.raw_length == 0
                                         ? std::string_view(names + offset, current.text_length)
                                         : std::string_view(names + offset + current.text_length, current.raw_length);
        if (repeated || raw != snapshot.raw_of(e)) continue;
        const Record& r = current.record;
        // Only a record older than its own snapshot's start, of a regular file whose
        // metadata is exactly what the walk saw just now.
        if (r.mtime_ns >= taken || r.ctime_ns >= taken || !S_ISREG(e.mode) || e.device != device ||
            e.size != r.size || e.mtime_ns != r.mtime_ns || e.ctime_ns != r.ctime_ns || e.inode != r.inode ||
            e.mode != r.mode) {
            continue;
        }
        e.hash = r.hash;
        e.from_cache = true;
        ++s.taken;
    }
    s.same = s.taken == n && old.size() == n;
    s.old.reset();  // its memory is not needed any more
    return s.taken;
}

void Session::finish(const Snapshot& snapshot) {
    State& s = *state_;
    if (s.same) {
        s.temp.fd = base::UniqueFd();
        ::unlinkat(s.tarnwick.get(), s.temp.name.c_str(), 0);
        return;
    }
    (void)commit(s.tarnwick.get(), s.temp.name, std::move(s.temp.fd), s.root, snapshot, s.temp.taken_ns,
                 s.temp.device);
    remove_stale_temps(s.tarnwick.get(), s.temp.name, s.temp.taken_ns);
}

}  // namespace tarnwick::snapshot::stat_cache
