// Writing objects: the store of one file's content, the write of a missing object through
// an exclusively created temporary file, and the content checks of objects on disk.
//
// A new object is checked while it is still the temporary file: it is read back
// (decoded where needed), hashed and measured, and only a temporary file that passed is
// renamed onto the hash path. So every file at a hash path has been verified, and one
// that fails the check never reaches it. That read-back is the only check of a new
// object; the source is read once, and a second time only when a large file's
// compressed form turns out not to be smaller.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "backup/cas.hpp"
#include "backup/cas_layout.hpp"
#include "backup/cas_stream.hpp"
#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "base/time.hpp"

namespace tarnwick::backup::cas {
namespace {

using base::UniqueFd;
using stream::kNone;
using stream::kZstd;

// A temporary object file, removed again unless it was renamed into place.
class TempObject {
public:
    static Result<TempObject> create(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return fail(base::last_os_error());
        return TempObject(path, UniqueFd(fd));
    }
    TempObject(TempObject&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {
        other.path_.clear();
    }
    TempObject& operator=(TempObject&&) = delete;
    ~TempObject() {
        fd_ = UniqueFd();
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    int fd() const { return fd_.get(); }
    const fs::path& path() const { return path_; }

    Result<std::uint64_t> size() const {
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) return fail(base::last_os_error());
        return static_cast<std::uint64_t>(st.st_size);
    }

    // Closes the file and renames it onto `target`. On failure the file is removed.
    Status rename_to(const fs::path& target) {
        if (auto closed = fd_.close(); !closed) return closed;
        if (::rename(path_.c_str(), target.c_str()) != 0) return fail(base::last_os_error());
        path_.clear();
        return {};
    }

private:
    TempObject(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    fs::path path_;
    UniqueFd fd_;
};

// "." + hash + "." + process id + "." + nanoseconds since the epoch + ".tmp", beside the object.
Result<fs::path> temp_object_path(const fs::path& object, std::string_view hash) {
    if (!object.has_parent_path() || !object.has_filename()) return fail("backup object path has no parent");
    const base::UtcInstant now = base::utc_now();
    if (now.seconds < 0) return fail("system clock is set before the Unix epoch");
    const std::uint64_t nanos = static_cast<std::uint64_t>(now.seconds) * 1000000000ULL + now.nanos;
    std::string name = ".";
    name += hash;
    name += '.';
    name += std::to_string(::getpid());
    name += '.';
    name += std::to_string(nanos);
    name += ".tmp";
    return object.parent_path() / name;
}

// Fills one temporary object file from an open source: one zstd stream when that ends
// strictly smaller than the content, the plain bytes otherwise. The temporary file is
// made on the first byte to write, so a small file whose compressed form is not smaller
// never leaves or even makes a discarded file, and its bytes (held in the input buffer)
// are written plain without reading the source again.
class ObjectWriter {
public:
    ObjectWriter(int source, fs::path temp_path, std::uint64_t size)
        : source_(source), temp_path_(std::move(temp_path)), size_(size), ws_(stream::workspace()) {}

    // The compression used.
    Result<std::string_view> write(bool compressible) {
        if (compressible) {
            auto kept = try_compress();
            if (!kept) return fail(kept.error());
            if (*kept) return kZstd;
        }
        if (auto plain = copy_plain(); !plain) return fail(plain.error());
        return kNone;
    }

    // Present once anything was written.
    std::optional<TempObject>& temp() { return temp_; }

    Result<int> temp_fd() {
        if (!temp_) {
            auto made = TempObject::create(temp_path_);
            if (!made) return fail(made.error());
            temp_.emplace(std::move(*made));
        }
        return temp_->fd();
    }

private:
    Status flush(std::size_t& pending) {
        if (pending == 0) return {};
        auto fd = temp_fd();
        if (!fd) return fail(fd.error());
        if (auto w = stream::write_bytes(*fd, ws_.output.data(), pending); !w) return w;
        flushed_ += pending;
        pending = 0;
        return {};
    }

    // Runs the compressor over `in` (all of it for ZSTD_e_continue, to the frame's end for
    // ZSTD_e_end), writing out whenever the output buffer is full.
    Status compress(ZSTD_inBuffer& in, ZSTD_EndDirective mode, std::size_t& pending) {
        for (;;) {
            ZSTD_outBuffer out{ws_.output.data(), ws_.output.size(), pending};
            const std::size_t left = ZSTD_compressStream2(ws_.cctx, &out, &in, mode);
            if (ZSTD_isError(left)) return fail(stream::zstd_error(left));
            pending = out.pos;
            const bool finished = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
            if (finished) return {};
            if (pending == ws_.output.size() || mode == ZSTD_e_end) {
                if (auto f = flush(pending); !f) return f;
            }
        }
    }

    // True when the compressed form was kept; false when it would not be smaller.
    Result<bool> try_compress() {
        if (ws_.cctx == nullptr) return fail("zstd context could not be created");
        ZSTD_CCtx_reset(ws_.cctx, ZSTD_reset_session_and_parameters);
        // Level 0 is the library's default level.
        if (const auto set = ZSTD_CCtx_setParameter(ws_.cctx, ZSTD_c_compressionLevel, 0); ZSTD_isError(set)) {
            return fail(stream::zstd_error(set));
        }
        std::size_t pending = 0;
        std::size_t chunks = 0;
        for (;;) {
            auto n = stream::read_some(source_, ws_.input.data(), ws_.input.size());
            if (!n) return fail(n.error());
            if (*n == 0) break;
            ++chunks;
            held_ = *n;
            ZSTD_inBuffer in{ws_.input.data(), *n, 0};
            if (auto c = compress(in, ZSTD_e_continue, pending); !c) return fail(c.error());
            // Output only grows; once it reaches the content's size it cannot end smaller.
            if (flushed_ + pending >= size_) return false;
        }
        ZSTD_inBuffer none{nullptr, 0, 0};
        if (auto c = compress(none, ZSTD_e_end, pending); !c) return fail(c.error());
        if (flushed_ + pending >= size_) {
            input_held_ = chunks == 1;
            return false;
        }
        if (auto f = flush(pending); !f) return fail(f.error());
        return true;
    }

    Status copy_plain() {
        auto fd = temp_fd();
        if (!fd) return fail(fd.error());
        if (flushed_ > 0) {
            // Compressed bytes went out before the attempt was given up; start over.
            if (::ftruncate(*fd, 0) != 0 || ::lseek(*fd, 0, SEEK_SET) != 0) return fail(base::last_os_error());
            flushed_ = 0;
        }
        if (input_held_) return stream::write_bytes(*fd, ws_.input.data(), held_);
        if (::lseek(source_, 0, SEEK_SET) != 0) return fail(base::last_os_error());
        for (;;) {
            auto n = stream::read_some(source_, ws_.input.data(), ws_.input.size());
            if (!n) return fail(n.error());
            if (*n == 0) return {};
            if (auto w = stream::write_bytes(*fd, ws_.input.data(), *n); !w) return w;
        }
    }

    int source_;
    fs::path temp_path_;
    std::uint64_t size_;
    stream::Workspace& ws_;
    std::optional<TempObject> temp_;
    std::uint64_t flushed_ = 0;
    std::size_t held_ = 0;
    bool input_held_ = false;
};

}  // namespace

Status verify_file_content(const fs::path& path, std::string_view hash, std::uint64_t size,
                           std::string_view compression) {
    if (compression != kNone && compression != kZstd) return fail("backup object compression is unsupported");
    auto fd = base::open_read(path);
    if (!fd) return fail(fd.error());
    return stream::verify_fd(fd->get(), hash, size, compression);
}

Result<ObjectStorage> infer_existing_object_storage(const fs::path& object, std::string_view hash,
                                                    std::uint64_t size) {
    auto st = base::stat_follow(object);
    if (!st) return fail(st.error());
    const auto stored = static_cast<std::uint64_t>(st->st_size);
    // A plain object is exactly as long as its content, so only then can "none" match.
    if (stored == size && verify_file_content(object, hash, size, kNone)) {
        return ObjectStorage{std::string(kNone), stored, size};
    }
    if (verify_file_content(object, hash, size, kZstd)) return ObjectStorage{std::string(kZstd), stored, size};
    return fail("backup object hash mismatch while being stored");
}

Result<ObjectStorage> write_object_if_missing(const fs::path& source, const fs::path& object, std::string_view hash,
                                              std::uint64_t size) {
    // A link at the hash path is not an object: the rename below replaces the link
    // itself with a verified object instead of adopting whatever it points to.
    if (auto st = base::stat_nofollow(object); st && !S_ISLNK(st->st_mode)) {
        return infer_existing_object_storage(object, hash, size);
    }
    auto temp_path = temp_object_path(object, hash);
    if (!temp_path) return fail(temp_path.error());

    const int raw = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (raw < 0) return fail(base::last_os_error());
    UniqueFd source_fd(raw);

    ObjectWriter writer(source_fd.get(), *temp_path, size);
    auto compression = writer.write(size != 0 && layout::is_compressible(source));
    if (!compression) return fail(compression.error());
    // An empty plain copy writes nothing, so the file may not have been made yet.
    if (auto fd = writer.temp_fd(); !fd) return fail(fd.error());
    TempObject& temp = *writer.temp();
    source_fd = UniqueFd();

    auto stored = temp.size();
    if (!stored) return fail(stored.error());
    if (auto checked = stream::verify_fd(temp.fd(), hash, size, *compression); !checked) return fail(checked.error());

    if (auto renamed = temp.rename_to(object); !renamed) {
        const std::string error = renamed.error();
        writer.temp().reset();  // removes the temporary file
        // Another writer may have put the same object in place meanwhile.
        if (base::exists_follow(object)) return infer_existing_object_storage(object, hash, size);
        return fail(error);
    }
    return ObjectStorage{std::string(*compression), *stored, size};
}

Result<CasObject> store_object(const fs::path& root, Connection& db, const fs::path& source, std::string_view hash,
                               std::uint64_t size) {
    if (auto valid = validate_hash(hash); !valid) return fail(valid.error());
    if (auto link = reject_symlink(source); !link) return fail(link.error());
    auto object = object_path(root, hash);
    if (!object) return fail(object.error());
    // Made level by level, refusing links on the way, so nothing is ever created through one.
    if (auto dir = layout::ensure_object_dir(root, object->parent_path()); !dir) return fail(dir.error());

    auto row = object_storage_from_db(db, hash);
    if (!row) return fail(row.error());
    if (*row) {
        // Catalogued objects are not written again, only read back.
        if (auto checked = verify_file_content(*object, hash, size, (*row)->compression); !checked) {
            return fail(checked.error());
        }
        if (auto counted = increment_ref(db, hash); !counted) return fail(counted.error());
        return object_from_row(db, hash);
    }

    // Written now or adopted from an earlier interrupted run; verified either way.
    auto storage = write_object_if_missing(source, *object, hash, size);
    if (!storage) return fail(storage.error());
    auto storage_path = root_relative_path(root, *object);
    if (!storage_path) return fail(storage_path.error());
    auto insert = db.cached(
        "INSERT INTO cas_objects( hash, storage_path, ref_count, hash_algo, size, backend, compression, stored_size ) "
        "VALUES (?, ?, 1, 'blake3', ?, 'local', ?, ?)");
    if (!insert) return fail(insert.error());
    auto& stmt = **insert;
    if (auto b = stmt.bind_text(1, hash); !b) return fail(b.error());
    if (auto b = stmt.bind_text(2, *storage_path); !b) return fail(b.error());
    if (auto b = stmt.bind_int(3, static_cast<std::int64_t>(size)); !b) return fail(b.error());
    if (auto b = stmt.bind_text(4, storage->compression); !b) return fail(b.error());
    if (auto b = stmt.bind_int(5, static_cast<std::int64_t>(storage->stored_size)); !b) return fail(b.error());
    if (auto done = stmt.run(); !done) return fail(done.error());
    return object_from_row(db, hash);
}

}  // namespace tarnwick::backup::cas
