// The listing of every checkpoint of a catalogue, newest first, with its files. It reads
// the catalogue only (apart from what the schema initialization brings up to date) and
// never touches the object store or the project tree.
#include <algorithm>
#include <optional>

#include "base/fs.hpp"
#include "checkpoint/checkpoint.hpp"
#include "db/schema.hpp"

namespace tarnwick::checkpoint {
namespace {

using base::sqlite::Statement;

// Counters are unsigned: a negative stored value is refused rather than wrapped.
Result<std::uint64_t> unsigned_column(const Statement& stmt, int index, const char* name) {
    auto value = stmt.integer(index);
    if (!value) return fail(value.error());
    if (*value < 0) {
        return fail("Integer " + std::to_string(*value) + " out of range at index: " + std::to_string(index) +
                    ", name: " + name);
    }
    return static_cast<std::uint64_t>(*value);
}

Result<ListedCheckpoint> read_checkpoint(const Statement& row) {
    ListedCheckpoint out;
    auto id = row.text(0);
    if (!id) return fail(id.error());
    out.checkpoint_id = std::move(*id);
    auto created_at = row.text(1);
    if (!created_at) return fail(created_at.error());
    out.created_at = std::move(*created_at);
    auto message = row.text(2);
    if (!message) return fail(message.error());
    out.message = std::move(*message);
    auto file_count = unsigned_column(row, 3, "file_count");
    if (!file_count) return fail(file_count.error());
    out.file_count = *file_count;
    auto total = unsigned_column(row, 4, "total_size_bytes");
    if (!total) return fail(total.error());
    out.total_size_bytes = *total;
    auto pinned = row.integer(5);
    if (!pinned) return fail(pinned.error());
    out.pinned = *pinned != 0;
    auto trigger = row.opt_text(6);
    if (!trigger) return fail(trigger.error());
    out.trigger = std::move(*trigger);
    auto commit_message = row.opt_text(7);
    if (!commit_message) return fail(commit_message.error());
    out.git_commit_message = std::move(*commit_message);
    return out;
}

Status read_files(Statement& files, const std::string& checkpoint_id, std::vector<ListedCheckpointFile>& out) {
    files.reset();
    if (auto b = files.bind_text(1, checkpoint_id); !b) return b;
    for (;;) {
        auto row = files.step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto path = files.text(0);
        if (!path) return fail(path.error());
        auto size = files.integer(1);
        if (!size) return fail(size.error());
        out.push_back(ListedCheckpointFile{std::move(*path), static_cast<std::uint64_t>(std::max<std::int64_t>(*size, 0))});
    }
    files.reset();
    return {};
}

// Every checkpoint row newest first, each with its files when `with_files`.
Result<std::vector<ListedCheckpoint>> read_listing(const fs::path& root, bool with_files) {
    // No catalogue (or none that can be looked at): nothing to list, and nothing is made.
    if (!base::stat_follow(db::catalogue_path(root))) return std::vector<ListedCheckpoint>();
    auto db = db::open_catalogue(root);
    if (!db) return fail(db.error());

    auto has_table = db->prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'checkpoints'");
    if (!has_table) return fail(has_table.error());
    auto table = has_table->step();
    if (!table) return fail(table.error());
    if (!*table) return std::vector<ListedCheckpoint>();
    has_table->reset();

    auto checkpoints = db->prepare(
        "SELECT checkpoint_id, created_at, message, file_count, total_size_bytes, pinned, trigger, "
        "git_commit_message FROM checkpoints ORDER BY created_at DESC, checkpoint_id DESC");
    if (!checkpoints) return fail(checkpoints.error());
    // Prepared once and run per checkpoint; the index on checkpoint_files(checkpoint_id)
    // keeps each run proportional to that checkpoint's own files.
    std::optional<Statement> files;
    if (with_files) {
        auto prepared = db->prepare(
            "SELECT relative_path, size FROM checkpoint_files WHERE checkpoint_id = ? ORDER BY relative_path ASC");
        if (!prepared) return fail(prepared.error());
        files = std::move(*prepared);
    }

    std::vector<ListedCheckpoint> out;
    for (;;) {
        auto row = checkpoints->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto listed = read_checkpoint(*checkpoints);
        if (!listed) return fail(listed.error());
        if (files) {
            if (auto read = read_files(*files, listed->checkpoint_id, listed->files); !read) return fail(read.error());
        }
        out.push_back(std::move(*listed));
    }
    return out;
}

}  // namespace

Result<std::vector<ListedCheckpoint>> list(const fs::path& root) { return read_listing(root, true); }

Result<std::vector<ListedCheckpoint>> list_headers(const fs::path& root) { return read_listing(root, false); }

}  // namespace tarnwick::checkpoint
