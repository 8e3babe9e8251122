/*
 * Wraps the SQLite C API in move-only owners that turn return codes into Result failures carrying
 * SQLite's message. Connection owns the database handle and a cache of prepared statements keyed
 * by their SQL text. cached() hands out a CachedStatement that resets its statement when it goes
 * away, ready for the next caller of the same SQL. Transaction and FullSync are scope guards that
 * hold a pointer to a Connection. The first rolls back unless its commit succeeded; the second
 * restores the earlier synchronous level. Neither may outlive that connection.
 */
#include "base/sqlite.hpp"

#include <sqlite3.h>

namespace tarnwick::base::sqlite {

// The moved-from side is left with no handle, no cache and no hook, so its destructor's close()
// does nothing and the hook cannot run twice.
Connection::Connection(Connection&& other) noexcept
    : db_(other.db_), cache_(std::move(other.cache_)), before_close_(other.before_close_) {
    other.db_ = nullptr;
    other.cache_.clear();
    other.before_close_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // Closes this connection first, running its hook and finalizing its statements, before
        // taking over the other one.
        close();
        db_ = other.db_;
        cache_ = std::move(other.cache_);
        before_close_ = other.before_close_;
        other.db_ = nullptr;
        other.cache_.clear();
        other.before_close_ = nullptr;
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    // The hook is cleared before it runs, so a close() reached from inside the hook, or any later
    // close(), does not run it again. The hook sees the connection while it is still open.
    if (db_ != nullptr && before_close_ != nullptr) {
        auto* hook = before_close_;
        before_close_ = nullptr;
        hook(*this);
    }
    // Cached statements are finalized first so the handle can close at once.
    cache_.clear();
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

Result<Connection> Connection::open(const std::filesystem::path& path, int flags, int busy_timeout_ms) {
    // Cut short at a NUL, the name could be any file on the way, which the open would then
    // read as a database or even create one in.
    if (path.native().find('\0') != std::string::npos) return fail(std::string(sqlite3_errstr(SQLITE_CANTOPEN)));
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open may still allocate a handle; the message comes from that handle before it
        // is closed, or from the result code when there is none.
        std::string message = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        sqlite3_close_v2(raw);
        return fail(std::move(message));
    }
    Connection conn;
    conn.db_ = raw;
    sqlite3_extended_result_codes(raw, 1);
    // With zero or less, no busy handler is set, so a locked database fails at once with
    // SQLITE_BUSY.
    if (busy_timeout_ms > 0) sqlite3_busy_timeout(raw, busy_timeout_ms);
    return conn;
}

Status Connection::exec(std::string_view sql) {
    // sqlite3_exec needs a NUL-terminated string, which a string_view need not be.
    const std::string text(sql);
    char* message = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // The error text from exec can be absent; the connection's last error stands in for it.
        std::string out = message != nullptr ? message : error_text();
        sqlite3_free(message);
        return fail(std::move(out));
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // Passing the length means no terminator is needed; only the first statement in the text is
    // compiled, and any remaining text is ignored.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        return fail(error_text());
    }
    return Statement(stmt, db_);
}

Result<CachedStatement> Connection::cached(std::string_view sql) {
    // Entries are keyed by the exact SQL text, so the same query spelled differently gets a
    // separate prepared statement.
    auto found = cache_.find(sql);
    if (found == cache_.end()) {
        auto stmt = prepare(sql);
        if (!stmt) return fail(stmt.error());
        found = cache_.emplace(std::string(sql), std::move(*stmt)).first;
    }
    // The CachedStatement refers to the statement the cache holds, so it must not be used after
    // the connection closes or is moved from.
    return CachedStatement(found->second);
}

CachedStatement::~CachedStatement() {
    // Resets the statement and clears its bindings, so the next user of the same SQL finds no
    // leftover row or values.
    if (stmt_ != nullptr) stmt_->reset();
}

std::string Connection::error_text() const { return sqlite3_errmsg(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
// Autocommit is off while any transaction is open, whether Transaction began it or a plain
// exec("BEGIN") did.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        stmt_ = other.stmt_;
        db_ = other.db_;
        other.stmt_ = nullptr;
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Status Statement::bind_text(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so `value` may go away right after binding.
    // Bind indexes start at 1.
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
        return fail(sqlite3_errmsg(db_));
    }
    return {};
}

Status Statement::bind_int(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(sqlite3_errmsg(db_));
    return {};
}

Status Statement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return fail(sqlite3_errmsg(db_));
    return {};
}

Status Statement::bind_opt_text(int index, const std::optional<std::string>& value) {
    return value ? bind_text(index, *value) : bind_null(index);
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The message is read before the reset, so the statement can be stepped again afterwards.
    std::string message = sqlite3_errmsg(db_);
    sqlite3_reset(stmt_);
    return fail(std::move(message));
}

// Steps through every row and discards it, for statements whose output nobody reads.
Status Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return fail(row.error());
        if (!*row) return {};
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
// Column indexes start at 0, unlike bind indexes.
int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }
bool Statement::is_null(int index) const { return column_type(index) == SQLITE_NULL; }

// A NULL in column 2 named "size" gives "Invalid column type Null at index: 2, name: size".
std::string Statement::type_error(int index) const {
    const char* type = "Null";
    switch (column_type(index)) {
        case SQLITE_INTEGER: type = "Integer"; break;
        case SQLITE_FLOAT: type = "Real"; break;
        case SQLITE_TEXT: type = "Text"; break;
        case SQLITE_BLOB: type = "Blob"; break;
        default: break;
    }
    const char* name = sqlite3_column_name(stmt_, index);
    return std::string("Invalid column type ") + type + " at index: " + std::to_string(index) +
           ", name: " + (name != nullptr ? name : "");
}

// Only TEXT is accepted: no conversion from other types is attempted, and a NULL fails, which
// opt_text handles. The length comes from column_bytes, so embedded NUL bytes are kept.
Result<std::string> Statement::text(int index) const {
    if (column_type(index) != SQLITE_TEXT) return fail(type_error(index));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    return std::string(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

Result<std::string_view> Statement::text_view(int index) const {
    if (column_type(index) != SQLITE_TEXT) return fail(type_error(index));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    // The view points into SQLite's memory and lasts only until the next step, reset or finalize
    // of this statement.
    return std::string_view(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

Result<std::optional<std::string>> Statement::opt_text(int index) const {
    if (is_null(index)) return std::optional<std::string>();
    auto value = text(index);
    if (!value) return fail(value.error());
    return std::optional<std::string>(std::move(*value));
}

Result<std::int64_t> Statement::integer(int index) const {
    if (column_type(index) != SQLITE_INTEGER) return fail(type_error(index));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::optional<std::int64_t>> Statement::opt_integer(int index) const {
    if (is_null(index)) return std::optional<std::int64_t>();
    auto value = integer(index);
    if (!value) return fail(value.error());
    return std::optional<std::int64_t>(*value);
}

Result<Transaction> Transaction::begin(Connection& db, std::string_view begin_sql) {
    if (auto begun = db.exec(begin_sql); !begun) return fail(begun.error());
    return Transaction(&db);
}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
    // After a commit or rollback, db_ is null, so a second commit succeeds without doing anything
    // and the destructor has nothing to undo.
    if (db_ == nullptr) return {};
    auto done = db_->exec("COMMIT");
    if (done) {
        db_ = nullptr;
        return {};
    }
    // A failed COMMIT may leave the transaction open; undo it so nothing half-applied stays.
    rollback();
    return done;
}

void Transaction::rollback() {
    if (db_ == nullptr) return;
    // SQLite may already have rolled back on some errors; the check avoids a ROLLBACK with no
    // transaction open.
    if (db_->in_transaction()) (void)db_->exec("ROLLBACK");
    db_ = nullptr;
}

Result<FullSync> FullSync::raise(Connection& db) {
    std::int64_t previous = 2;
    {
        auto level = db.prepare("PRAGMA synchronous");
        if (!level) return fail(level.error());
        auto row = level->step();
        if (!row) return fail(row.error());
        if (*row) {
            auto value = level->integer(0);
            if (!value) return fail(value.error());
            previous = *value;
        }
    }
    if (auto raised = db.exec("PRAGMA synchronous = FULL"); !raised) return fail(raised.error());
    return FullSync(&db, previous);
}

FullSync::~FullSync() {
    // Outside a transaction the pragma cannot fail; should it, the connection merely
    // stays at the safer level until it is closed.
    if (db_ != nullptr && !db_->in_transaction()) (void)db_->exec("PRAGMA synchronous = " + std::to_string(previous_));
}

}  // namespace tarnwick::base::sqlite
