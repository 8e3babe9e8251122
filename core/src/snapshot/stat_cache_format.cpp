#include "snapshot/stat_cache_format.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/hash.hpp"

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
constexpr std::size_t kMagicAt = 0;        // kMagic, 8 bytes
constexpr std::size_t kVersionAt = 8;      // u32 kVersion
constexpr std::size_t kRecordSizeAt = 12;  // u32 kRecordSize
constexpr std::size_t kCountAt = 16;       // u64 number of records
constexpr std::size_t kNamesAt = 24;       // u64 bytes of the name area
constexpr std::size_t kTakenAt = 32;       // i64 ns: the moment the snapshot began
constexpr std::size_t kDeviceAt = 40;      // u64 device of `.tarnwick/` (the clock's file system)
constexpr std::size_t kRootDeviceAt = 48;  // u64 device of the project root
constexpr std::size_t kRootInodeAt = 56;   // u64 inode of the project root
static_assert(kRootInodeAt + 8 == kHeaderSize);

// Record fields, by byte offset within the record.
constexpr std::size_t kSizeAt = 0;         // u64 file size
constexpr std::size_t kMtimeAt = 8;        // i64 modification time, ns
constexpr std::size_t kCtimeAt = 16;       // i64 change time, ns
constexpr std::size_t kInodeAt = 24;       // u64 inode
constexpr std::size_t kModeAt = 32;        // u32 st_mode
constexpr std::size_t kTextLengthAt = 36;  // u32 bytes of the relative path's text
constexpr std::size_t kRawLengthAt = 40;   // u32 bytes of the name on disk, 0 when it equals the text
constexpr std::size_t kReservedAt = 44;    // u32, written 0
constexpr std::size_t kHashAt = 48;        // 32-byte BLAKE3 digest of the content
static_assert(kHashAt + 32 == kRecordSize);
// A cache larger than this is not read (it would describe tens of millions of files).
constexpr std::uint64_t kMaxFileSize = std::uint64_t{4} << 30;
constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;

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

// Reads exactly `size` bytes; false on any error or a short file.
bool read_all(int fd, unsigned char* out, std::size_t size) {
    auto got = base::read_full(fd, out, size);
    return got && *got == size;
}

bool recordable(const Snapshot::Entry& e, std::int64_t taken_ns, std::uint64_t device) {
    return e.unsettled == Unsettled::no && S_ISREG(e.mode) && e.device == device && e.mtime_ns < taken_ns &&
           e.ctime_ns < taken_ns && e.text_length > 0;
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
        auto written =
            base::write_full(fd_, std::string_view(reinterpret_cast<const char*>(buffer_.data()), buffer_.size()));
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

}  // namespace

RawRecord Contents::at(std::size_t index) const {
    return decode_record(bytes_.get() + kHeaderSize + index * kRecordSize);
}

const char* Contents::names() const {
    return reinterpret_cast<const char*>(bytes_.get() + kHeaderSize + size() * kRecordSize);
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
    if (!read_all(fd.get(), out.bytes_.get(), out.size_)) return std::nullopt;
    if (auto more = base::read_some(fd.get(), &extra, 1); !more || *more != 0) return std::nullopt;
    const unsigned char* p = out.bytes_.get();
    if (std::memcmp(p + kMagicAt, kMagic, sizeof kMagic) != 0) return std::nullopt;
    if (load_at<std::uint32_t>(p + kVersionAt) != kVersion ||
        load_at<std::uint32_t>(p + kRecordSizeAt) != kRecordSize) {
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

Status write_contents(int fd, const struct stat& root, const Snapshot& snapshot, std::int64_t taken_ns,
                      std::uint64_t device) {
    // The reader refuses names out of order.
    assert(snapshot.sorted_by_path());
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
            const bool repeated = (i > 0 && snapshot.text_of(entries[i - 1]) == snapshot.text_of(e)) ||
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

}  // namespace tarnwick::snapshot::stat_cache
