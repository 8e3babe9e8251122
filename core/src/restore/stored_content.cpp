/*
 * Reads one checkpoint file's stored copy back as bytes and checks it on the way. open_copy picks
 * the source: a legacy copy found through the legacy directory rule, or a store object whose
 * compression comes from its catalogue row. stream decodes that source piece by piece through
 * read_content, hashing and counting each piece before the sink sees it, then compares the count
 * and the BLAKE3 hex with the row. read_whole is stream with a sink that appends to a string,
 * behind a size cap.
 */
#include "restore/stored_content.hpp"

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "restore/legacy.hpp"
#include "store/store.hpp"
#include "store/stream.hpp"

namespace tarnwick::restore::stored_content {
namespace {

using checkpoint::diff::StoredFile;

// Names the source in messages: the object's hash, or "(none)" when the row lacks one, for
// object-store checkpoints; the legacy storage path otherwise.
std::string object_name(const StoredFile& file, bool object_store) {
    if (object_store) return fmt::format("stored object {}", file.object_hash.value_or("(none)"));
    return fmt::format("stored copy {}", file.storage_path);
}

// "damaged" is for a copy that was read but does not hold what the row says; "unreadable" is for
// one that could not be opened or found.
std::string damaged(const StoredFile& file, bool object_store, std::string_view why) {
    return fmt::format("{} of {} is damaged: {}", object_name(file, object_store), file.relative_path, why);
}

std::string unreadable(const StoredFile& file, bool object_store, std::string_view why) {
    return fmt::format("{} of {} cannot be read: {}", object_name(file, object_store), file.relative_path, why);
}

// The open copy and the compression name read_content must decode it with; a legacy copy is always
// "none".
struct Opened {
    base::UniqueFd fd;
    std::string compression;
};

// For an object the hash must be present, its path must resolve, and its catalogue row must exist
// before the file is opened.
Result<Opened> open_copy(const fs::path& root, Connection& db, const std::string& checkpoint_id, bool object_store,
                         const StoredFile& file) {
    if (!object_store) {
        auto source = legacy::checked_source(root, checkpoint_id, file.storage_path);
        if (!source) return fail(unreadable(file, false, source.error()));
        auto fd = base::open_read(*source);
        if (!fd) return fail(unreadable(file, false, fd.error()));
        return Opened{std::move(*fd), "none"};
    }
    if (!file.object_hash) return fail(unreadable(file, true, "backup object hash missing"));
    auto path = store::resolve_object(root, db, *file.object_hash);
    if (!path) return fail(unreadable(file, true, path.error()));
    auto storage = store::object_storage_from_db(db, *file.object_hash);
    if (!storage) return fail(unreadable(file, true, storage.error()));
    // A lookup that worked but found no row is its own failure, apart from a lookup error.
    if (!*storage) return fail(unreadable(file, true, "backup object missing from database"));
    auto fd = base::open_read(*path);
    if (!fd) return fail(unreadable(file, true, fd.error()));
    return Opened{std::move(*fd), (*storage)->compression};
}

}  // namespace

Status stream(const fs::path& root, Connection& db, const std::string& checkpoint_id, bool object_store,
              const StoredFile& file, const Sink& sink) {
    auto opened = open_copy(root, db, checkpoint_id, object_store, file);
    if (!opened) return fail(opened.error());
    // A negative recorded size counts as 0, so any byte at all runs past it: with size -5 the
    // first 1-byte piece makes count 1 > 0 and the callback stops.
    const std::uint64_t size = file.size < 0 ? 0 : static_cast<std::uint64_t>(file.size);
    base::Blake3 hasher;
    std::uint64_t count = 0;
    // Starts as success, so a read that never reached the sink, or stopped at the size limit, is
    // not taken for a sink failure.
    Status sunk;
    auto read = store::stream::read_content(opened->fd.get(), opened->compression,
                                            [&](const unsigned char* data, std::size_t n) {
                                                hasher.update(data, n);
                                                count += n;
                                                // Past the recorded size the copy is known to be wrong; nothing more of it is shown.
                                                if (count > size) return false;
                                                sunk = sink(std::string_view(reinterpret_cast<const char*>(data), n));
                                                return sunk.has_value();
                                            });
    // A sink failure is returned unchanged before the read's own result is looked at, as the
    // header promises.
    if (!sunk) return sunk;
    if (!read) return fail(damaged(file, object_store, read.error()));
    // When the copy ran over, reading stopped early, so only "more" can be said; a short copy
    // gives its count, e.g. "it holds 4 bytes where the checkpoint records 10".
    if (count != size) {
        return fail(damaged(file, object_store,
                            fmt::format("it holds {} bytes where the checkpoint records {}",
                                        count > size ? "more" : std::to_string(count), size)));
    }
    if (hasher.hex() != file.hash) return fail(damaged(file, object_store, "its content does not match its hash"));
    return {};
}

Result<std::optional<std::string>> read_whole(const fs::path& root, Connection& db, const std::string& checkpoint_id,
                                              bool object_store, const StoredFile& file, std::uint64_t cap) {
    // The cap is compared with the row's size before anything is read; a size of 2048 with a cap
    // of 1024, or any negative size, gives an empty optional, not a failure.
    if (file.size < 0 || static_cast<std::uint64_t>(file.size) > cap) return std::optional<std::string>();
    std::string content;
    // stream never passes bytes beyond the row's size to the sink, so the reserved length is never
    // exceeded.
    content.reserve(static_cast<std::size_t>(file.size));
    auto read = stream(root, db, checkpoint_id, object_store, file, [&](std::string_view piece) -> Status {
        content.append(piece);
        return {};
    });
    // On a failure the part already appended is dropped with `content`.
    if (!read) return fail(read.error());
    return std::optional<std::string>(std::move(content));
}

}  // namespace tarnwick::restore::stored_content
