// The listing of every checkpoint of a catalogue, newest first, with its files. It reads
// the catalogue only (apart from what the schema initialization brings up to date) and
// never touches the object store or the project tree. It holds one row at a time; what
// is kept is the visitor's business.
#include <algorithm>
#include <optional>

#include "base/fs.hpp"
#include "checkpoint/checkpoint.hpp"
#include "db/schema.hpp"

namespace tarnwick::checkpoint {
namespace {

using base::sqlite::Connection;
using base::sqlite::Statement;
using base::sqlite::Transaction;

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
    std::int64_t pinned = 0;
    base::sqlite::RowReader read(row);
    read.text(0, out.checkpoint_id);
    read.text(1, out.created_at);
    read.text(2, out.message);
    read.take(unsigned_column(row, 3, "file_count"), out.file_count);
    read.take(unsigned_column(row, 4, "total_size_bytes"), out.total_size_bytes);
    read.integer(5, pinned);
    read.opt_text(6, out.trigger);
    read.opt_text(7, out.git_commit_message);
    if (read.error()) return fail(*read.error());
    out.pinned = pinned != 0;
    return out;
}

constexpr std::string_view kCheckpointRows =
    "SELECT checkpoint_id, created_at, message, file_count, total_size_bytes, pinned, trigger, "
    "git_commit_message FROM checkpoints ORDER BY created_at DESC, checkpoint_id DESC";

// Every checkpoint row read and checked, none kept.
Status check_checkpoint_rows(Connection& db) {
    auto checkpoints = db.prepare(kCheckpointRows);
    if (!checkpoints) return fail(checkpoints.error());
    for (;;) {
        auto row = checkpoints->step();
        if (!row) return fail(row.error());
        if (!*row) return {};
        if (auto listed = read_checkpoint(*checkpoints); !listed) return fail(listed.error());
    }
}

// Collects the whole listing in memory.
class Collector final : public ListingVisitor {
public:
    Status begin_checkpoint(const ListedCheckpoint& checkpoint) override {
        out.push_back(checkpoint);
        return {};
    }
    Status file(std::string_view relative_path, std::uint64_t size) override {
        out.back().files.push_back(ListedCheckpointFile{std::string(relative_path), size});
        return {};
    }
    Status end_checkpoint() override { return {}; }

    std::vector<ListedCheckpoint> out;
};

Result<std::vector<ListedCheckpoint>> collect(const fs::path& root, ListedFiles files) {
    Collector collector;
    if (auto s = visit(root, collector, files); !s) return fail(s.error());
    return std::move(collector.out);
}

}  // namespace

// Members in the order they must be set up; they go away in reverse, the statements
// before the read ends and the connection last.
struct ListingCursor::State {
    std::optional<Connection> db;
    std::optional<Transaction> snapshot;
    std::optional<Statement> checkpoints;
    // Prepared once and run per checkpoint; the index on checkpoint_files(checkpoint_id)
    // keeps each run proportional to that checkpoint's own files.
    std::optional<Statement> files;
    bool in_checkpoint = false;
    bool finished = false;

    void end_read() {
        finished = true;
        files.reset();
        checkpoints.reset();
        snapshot.reset();  // rolls back what nothing was written in
        db.reset();
    }

    Status open(const fs::path& root, ListedFiles with_files) {
        // No catalogue (or none that can be looked at): nothing to list, and nothing is made.
        if (!base::stat_follow(db::catalogue_path(root))) {
            finished = true;
            return {};
        }
        auto opened = db::open_catalogue(root);
        if (!opened) return fail(opened.error());
        db = std::move(*opened);
        // One snapshot for the check of the rows and for the rows handed on.
        auto begun = Transaction::begin(*db);
        if (!begun) return fail(begun.error());
        snapshot.emplace(std::move(*begun));

        auto has_table = db->prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'checkpoints'");
        if (!has_table) return fail(has_table.error());
        auto table = has_table->step();
        if (!table) return fail(table.error());
        if (!*table) {
            end_read();
            return {};
        }
        has_table->reset();

        // The rows are cheap to read twice, and a caller that has already handed the first
        // checkpoints on can no longer take them back when a later row turns out unreadable.
        if (auto checked = check_checkpoint_rows(*db); !checked) return checked;

        auto rows = db->prepare(kCheckpointRows);
        if (!rows) return fail(rows.error());
        checkpoints = std::move(*rows);
        if (with_files == ListedFiles::read) {
            auto prepared = db->prepare(
                "SELECT relative_path, size FROM checkpoint_files WHERE checkpoint_id = ? ORDER BY relative_path ASC");
            if (!prepared) return fail(prepared.error());
            files = std::move(*prepared);
        }
        return {};
    }

    Result<bool> next_checkpoint(ListingVisitor& visitor) {
        auto row = checkpoints->step();
        if (!row) return fail(row.error());
        if (!*row) {
            // Nothing was written, so the end of the transaction changes nothing either way.
            auto ended = snapshot->commit();
            end_read();
            if (!ended) return fail(ended.error());
            return false;
        }
        auto listed = read_checkpoint(*checkpoints);
        if (!listed) return fail(listed.error());
        if (auto s = visitor.begin_checkpoint(*listed); !s) return fail(s.error());
        if (!files) {
            if (auto s = visitor.end_checkpoint(); !s) return fail(s.error());
            return true;
        }
        files->reset();
        if (auto b = files->bind_text(1, listed->checkpoint_id); !b) return fail(b.error());
        in_checkpoint = true;
        return true;
    }

    Result<bool> next_file(ListingVisitor& visitor) {
        auto row = files->step();
        if (!row) return fail(row.error());
        if (!*row) {
            files->reset();
            in_checkpoint = false;
            if (auto s = visitor.end_checkpoint(); !s) return fail(s.error());
            return true;
        }
        auto path = files->text_view(0);
        if (!path) return fail(path.error());
        auto size = files->integer(1);
        if (!size) return fail(size.error());
        if (auto s = visitor.file(*path, static_cast<std::uint64_t>(std::max<std::int64_t>(*size, 0))); !s) {
            return fail(s.error());
        }
        return true;
    }
};

ListingCursor::ListingCursor(std::unique_ptr<State> state) : state_(std::move(state)) {}

ListingCursor::~ListingCursor() = default;

Result<std::unique_ptr<ListingCursor>> ListingCursor::open(const fs::path& root, ListedFiles files) {
    auto state = std::make_unique<State>();
    if (auto opened = state->open(root, files); !opened) return fail(opened.error());
    return std::unique_ptr<ListingCursor>(new ListingCursor(std::move(state)));
}

Result<bool> ListingCursor::next(ListingVisitor& visitor) {
    State& s = *state_;
    if (s.finished) return false;
    auto stepped = s.in_checkpoint ? s.next_file(visitor) : s.next_checkpoint(visitor);
    if (!stepped) s.end_read();
    return stepped;
}

Status visit(const fs::path& root, ListingVisitor& visitor, ListedFiles files) {
    auto cursor = ListingCursor::open(root, files);
    if (!cursor) return fail(cursor.error());
    for (;;) {
        auto more = (*cursor)->next(visitor);
        if (!more) return fail(more.error());
        if (!*more) return {};
    }
}

Result<std::vector<ListedCheckpoint>> list(const fs::path& root) { return collect(root, ListedFiles::read); }

Result<std::vector<ListedCheckpoint>> list_headers(const fs::path& root) { return collect(root, ListedFiles::skipped); }

}  // namespace tarnwick::checkpoint
