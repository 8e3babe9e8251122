#include "store/content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/os_error.hpp"
#include "base/time.hpp"
#include "store/layout.hpp"
#include "store/stream.hpp"

namespace tarnwick::store::content {
namespace {

using base::UniqueFd;
using stream::kNone;
using stream::kZstd;

// A temporary object file in an open directory, removed again unless renamed into place.
class TempObject {
public:
    TempObject(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
    TempObject(const TempObject&) = delete;
    TempObject& operator=(const TempObject&) = delete;
    ~TempObject() { discard(); }

    Status create() {
        const int fd = ::openat(dir_fd_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return fail(base::last_os_error());
        fd_ = UniqueFd(fd);
        made_ = true;
        return {};
    }
    bool made() const { return made_; }
    int fd() const { return fd_.get(); }

    // Closes the file and renames it onto `target` in the same directory.
    Status rename_to(const std::string& target) {
        if (auto closed = fd_.close(); !closed) return closed;
        if (::renameat(dir_fd_, name_.c_str(), dir_fd_, target.c_str()) != 0) return fail(base::last_os_error());
        made_ = false;
        return {};
    }

    Status close() { return fd_.close(); }
    // The file stays, now owned by the caller.
    void release() { made_ = false; }

    void discard() {
        fd_ = UniqueFd();
        if (made_) ::unlinkat(dir_fd_, name_.c_str(), 0);
        made_ = false;
    }

private:
    int dir_fd_;
    std::string name_;
    UniqueFd fd_;
    bool made_ = false;
};

// "." + hash + "." + process id + "." + nanoseconds since the epoch + ".tmp".
Result<std::string> temp_name(std::string_view hash, pid_t pid) {
    const base::UtcInstant now = base::utc_now();
    if (now.seconds < 0) return fail("system clock is set before the Unix epoch");
    const std::uint64_t nanos = static_cast<std::uint64_t>(now.seconds) * 1000000000ULL + now.nanos;
    std::string name = ".";
    name += hash;
    name += '.';
    name += std::to_string(pid);
    name += '.';
    name += std::to_string(nanos);
    name += ".tmp";
    return name;
}

// Fills the temporary file from the source: one zstd stream when that ends strictly
// smaller than the content, the plain bytes otherwise. The file is made on the first
// byte to write, so content whose compressed form is not kept never makes a file it then
// throws away. Bytes still held in the input buffer when compression is given up are
// written plain from there, and the source is read on from where it stands, so a small
// file (one buffer) or a probed file given up after its first block is read only once;
// only a file given up later than that is read twice.
class ContentWriter {
public:
    ContentWriter(int source, TempObject& temp, std::uint64_t size)
        : source_(source), temp_(temp), size_(size), ws_(stream::workspace()) {}

    // Hashes every byte as it is read from the source, so the digest describes exactly the
    // bytes written; a source read over again from its start is hashed over again.
    void hash_while_reading() { hasher_.emplace(); }
    base::Digest digest() const { return hasher_->digest(); }
    std::uint64_t bytes_read() const { return read_; }

    // The compression used.
    Result<std::string_view> write(compressibility::Attempt attempt) {
        if (attempt != compressibility::Attempt::never) {
            auto kept = try_compress(attempt == compressibility::Attempt::probe);
            if (!kept) return fail(kept.error());
            if (*kept) return kZstd;
        }
        if (auto plain = copy_plain(); !plain) return fail(plain.error());
        return kNone;
    }

private:
    Status ensure_temp() { return temp_.made() ? Status{} : temp_.create(); }

    Result<std::size_t> read_source() {
        auto n = base::read_some(source_, ws_.input.data(), ws_.input.size());
        if (!n) return n;
        read_ += *n;
        if (hasher_) hasher_->update(ws_.input.data(), *n);
        return n;
    }

    Status flush(std::size_t& pending) {
        if (pending == 0) return {};
        if (auto made = ensure_temp(); !made) return made;
        if (auto w = stream::write_bytes(temp_.fd(), ws_.output.data(), pending); !w) return w;
        flushed_ += pending;
        pending = 0;
        return {};
    }

    // Runs the compressor over `in` (all of it for ZSTD_e_continue; for ZSTD_e_flush and
    // ZSTD_e_end until everything taken is out, to the block's or the frame's end),
    // writing out whenever the output buffer is full.
    Status compress(ZSTD_inBuffer& in, ZSTD_EndDirective mode, std::size_t& pending) {
        for (;;) {
            ZSTD_outBuffer out{ws_.output.data(), ws_.output.size(), pending};
            const std::size_t left = ZSTD_compressStream2(ws_.cctx, &out, &in, mode);
            if (ZSTD_isError(left)) return fail(stream::zstd_error(left));
            pending = out.pos;
            const bool finished = mode == ZSTD_e_continue ? in.pos == in.size : left == 0;
            if (finished) return {};
            if (pending == ws_.output.size() || mode == ZSTD_e_end) {
                if (auto f = flush(pending); !f) return f;
            }
        }
    }

    // Gives compression up while the input buffer holds the `n` bytes read last, none of
    // them written yet.
    bool give_up_holding(std::size_t n) {
        held_ = n;
        return false;
    }

    // True when the compressed form was kept; false when it would not be smaller (or, when
    // probing, when the first block says it will not be).
    Result<bool> try_compress(bool probe) {
        if (ws_.cctx == nullptr) return fail("zstd context could not be created");
        ZSTD_CCtx_reset(ws_.cctx, ZSTD_reset_session_and_parameters);
        // Level 0 is the library's default level.
        if (const auto set = ZSTD_CCtx_setParameter(ws_.cctx, ZSTD_c_compressionLevel, 0); ZSTD_isError(set)) {
            return fail(stream::zstd_error(set));
        }
        std::size_t pending = 0;
        std::size_t chunks = 0;
        std::size_t last = 0;
        for (;;) {
            auto n = read_source();
            if (!n) return fail(n.error());
            if (*n == 0) break;
            last = *n;
            ++chunks;
            ZSTD_inBuffer in{ws_.input.data(), *n, 0};
            if (probe && chunks == 1) {
                const std::string_view head(reinterpret_cast<const char*>(ws_.input.data()), *n);
                if (compressibility::starts_like_packed(head)) return give_up_holding(*n);
                if (*n < size_) {
                    // More is to come: the first block alone, flushed out, tells whether the
                    // rest is worth compressing. It fits the output buffer, so nothing has
                    // been written when it is given up.
                    if (auto c = compress(in, ZSTD_e_flush, pending); !c) return fail(c.error());
                    if (flushed_ == 0 && !compressibility::probe_pays(*n, pending)) return give_up_holding(*n);
                    continue;
                }
            }
            if (auto c = compress(in, ZSTD_e_continue, pending); !c) return fail(c.error());
            // Output only grows; once it reaches the content's size it cannot end smaller.
            if (flushed_ + pending >= size_) return false;
        }
        source_done_ = true;
        ZSTD_inBuffer none{nullptr, 0, 0};
        if (auto c = compress(none, ZSTD_e_end, pending); !c) return fail(c.error());
        if (flushed_ + pending >= size_) {
            // The bytes still in the input buffer are the whole content when it all came
            // in one read.
            if (chunks == 1) held_ = last;
            return false;
        }
        if (auto f = flush(pending); !f) return fail(f.error());
        return true;
    }

    Status copy_plain() {
        if (auto made = ensure_temp(); !made) return made;
        if (flushed_ > 0) {
            // Compressed bytes went out before the attempt was given up; start over.
            if (::ftruncate(temp_.fd(), 0) != 0 || ::lseek(temp_.fd(), 0, SEEK_SET) != 0) {
                return fail(base::last_os_error());
            }
            flushed_ = 0;
            held_ = 0;
        }
        if (held_ > 0) {
            if (auto w = stream::write_bytes(temp_.fd(), ws_.input.data(), held_); !w) return w;
        } else {
            if (::lseek(source_, 0, SEEK_SET) < 0) return fail(base::last_os_error());
            source_done_ = false;
            read_ = 0;
            if (hasher_) hasher_.emplace();
        }
        while (!source_done_) {
            auto n = read_source();
            if (!n) return fail(n.error());
            if (*n == 0) break;
            if (auto w = stream::write_bytes(temp_.fd(), ws_.input.data(), *n); !w) return w;
        }
        return {};
    }

    int source_;
    TempObject& temp_;
    std::uint64_t size_;
    stream::Workspace& ws_;
    std::uint64_t flushed_ = 0;
    // Bytes at the start of the input buffer that are the content read so far, none of
    // them written: what a plain copy writes before reading on.
    std::size_t held_ = 0;
    bool source_done_ = false;
    std::optional<base::Blake3> hasher_;
    std::uint64_t read_ = 0;
};

Result<std::uint64_t> verify_at(int dir_fd, const std::string& name, std::string_view hash, std::uint64_t size,
                                std::string_view compression) {
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(base::last_os_error());
    UniqueFd object(fd);
    return stream::verify_fd(object.get(), hash, size, compression);
}

}  // namespace

Result<UniqueFd> open_source(const fs::path& source) {
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == ELOOP) return fail(layout::kSymlinkMessage);
    return fail(base::last_os_error());
}

Result<ObjectStorage> infer_at(int dir_fd, const std::string& name, std::string_view hash, std::uint64_t size) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) return fail(base::last_os_error());
    const auto stored = static_cast<std::uint64_t>(st.st_size);
    // A plain object is exactly as long as its content, so only then can "none" match.
    if (stored == size && verify_at(dir_fd, name, hash, size, kNone)) {
        return ObjectStorage{std::string(kNone), stored, size};
    }
    if (verify_at(dir_fd, name, hash, size, kZstd)) return ObjectStorage{std::string(kZstd), stored, size};
    return fail("backup object hash mismatch while being stored");
}

Result<store::StagedObject> stage(int dir_fd, int source_fd, std::uint64_t size, compressibility::Attempt attempt,
                                  pid_t pid) {
    // Many threads stage at once in one directory before any hash is known: a counter keeps
    // their names apart where the clock would not.
    static std::atomic<std::uint64_t> counter{0};
    auto temp_file = temp_name("incoming-" + std::to_string(counter.fetch_add(1)), pid);
    if (!temp_file) return fail(temp_file.error());
    TempObject temp(dir_fd, *temp_file);
    ContentWriter writer(source_fd, temp, size);
    writer.hash_while_reading();
    auto compression = writer.write(size == 0 ? compressibility::Attempt::never : attempt);
    if (!compression) return fail(compression.error());
    if (!temp.made()) {
        if (auto made = temp.create(); !made) return fail(made.error());
    }
    const base::Digest digest = writer.digest();
    const std::uint64_t read = writer.bytes_read();
    // The same read-back as every object gets, against the digest of the bytes taken in.
    auto stored = stream::verify_fd(temp.fd(), base::to_hex(digest), read, *compression);
    if (!stored) return fail(stored.error());
    if (auto closed = temp.close(); !closed) return fail(closed.error());
    temp.release();
    return store::StagedObject(dir_fd, std::move(*temp_file), digest, read,
                               ObjectStorage{std::string(*compression), *stored, read});
}

Result<ObjectStorage> write_verified(int dir_fd, const std::string& name, std::string_view hash, std::uint64_t size,
                                     int source_fd, compressibility::Attempt attempt, pid_t pid) {
    auto temp_file = temp_name(hash, pid);
    if (!temp_file) return fail(temp_file.error());
    TempObject temp(dir_fd, std::move(*temp_file));
    ContentWriter writer(source_fd, temp, size);
    auto compression = writer.write(size == 0 ? compressibility::Attempt::never : attempt);
    if (!compression) return fail(compression.error());
    // An empty plain copy writes nothing, so the file may not have been made yet.
    if (!temp.made()) {
        if (auto made = temp.create(); !made) return fail(made.error());
    }
    // The read-back of the temporary file is the object's check; only a file that
    // passed it is renamed onto the object's name.
    auto stored = stream::verify_fd(temp.fd(), hash, size, *compression);
    if (!stored) return fail(stored.error());
    if (auto renamed = temp.rename_to(name); !renamed) {
        temp.discard();
        // Another writer may have put the same object in place meanwhile.
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, 0) == 0) return infer_at(dir_fd, name, hash, size);
        return fail(renamed.error());
    }
    return ObjectStorage{std::string(*compression), *stored, size};
}

}  // namespace tarnwick::store::content

namespace tarnwick::store {

StagedObject::StagedObject(int dir_fd, std::string name, base::Digest hash, std::uint64_t size, ObjectStorage storage)
    : dir_fd_(dir_fd), name_(std::move(name)), hash_(hash), size_(size), storage_(std::move(storage)) {}

StagedObject::StagedObject(StagedObject&& other) noexcept
    : dir_fd_(other.dir_fd_),
      name_(std::move(other.name_)),
      made_(other.made_),
      hash_(other.hash_),
      size_(other.size_),
      storage_(std::move(other.storage_)) {
    other.made_ = false;
}

Status StagedObject::place(int target_fd, const std::string& name) {
    if (!made_) return fail("backup object was already placed or dropped");
    if (::renameat(dir_fd_, name_.c_str(), target_fd, name.c_str()) != 0) {
        const std::string error = base::last_os_error();
        discard();
        return fail(error);
    }
    made_ = false;
    return {};
}

void StagedObject::discard() {
    if (made_) ::unlinkat(dir_fd_, name_.c_str(), 0);
    made_ = false;
}

}  // namespace tarnwick::store
