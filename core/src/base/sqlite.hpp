// Thin RAII over the SQLite C API. Failures carry SQLite's own message text; column
// reads are typed and fail with "Invalid column type <Type> at index: <i>, name: <n>"
// when the stored value is of another kind. One connection belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwick::base::sqlite {

// The failure text of a query that must yield a row and yields none.
inline constexpr std::string_view kQueryReturnedNoRows = "Query returned no rows";

class Connection;
class CachedStatement;

class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters count from 1.
    Status bind_text(int index, std::string_view value);
    Status bind_int(int index, std::int64_t value);
    Status bind_null(int index);
    Status bind_opt_text(int index, const std::optional<std::string>& value);

    // One step: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps to the end, for statements that return no rows.
    Status run();
    // Ready for new bindings; the previous ones are cleared.
    void reset();

    int column_count() const;
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int column_type(int index) const;
    bool is_null(int index) const;
    Result<std::string> text(int index) const;
    // The text without a copy; valid until the next step, reset or column read of it.
    Result<std::string_view> text_view(int index) const;
    Result<std::optional<std::string>> opt_text(int index) const;
    Result<std::int64_t> integer(int index) const;
    Result<std::optional<std::int64_t>> opt_integer(int index) const;

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    std::string type_error(int index) const;

    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

// Reads the columns of a statement's current row into their destinations, for a row read
// whole: after the first failure it reads nothing more and keeps that failure's text, so
// one check after the last column stands for all of them.
class RowReader {
public:
    explicit RowReader(const Statement& stmt) : stmt_(stmt) {}

    void text(int index, std::string& out) { take(stmt_.text(index), out); }
    void opt_text(int index, std::optional<std::string>& out) { take(stmt_.opt_text(index), out); }
    void integer(int index, std::int64_t& out) { take(stmt_.integer(index), out); }
    void opt_integer(int index, std::optional<std::int64_t>& out) { take(stmt_.opt_integer(index), out); }
    // A column read some other way (a checked conversion, say), kept in the same chain.
    template <class T>
    void take(Result<T>&& value, T& out) {
        if (error_) return;
        if (value) {
            out = std::move(*value);
        } else {
            error_ = std::move(value.error());
        }
    }

    const std::optional<std::string>& error() const { return error_; }

private:
    const Statement& stmt_;
    std::optional<std::string> error_;
};

class Connection {
public:
    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // sqlite3_open_v2 with the given SQLITE_OPEN_* flags, extended result codes on and
    // the busy timeout set from the start (0 leaves it off). On failure the handle is
    // closed and SQLite's message returned. A path holding a NUL byte is never opened
    // ("unable to open database file").
    static Result<Connection> open(const std::filesystem::path& path, int flags, int busy_timeout_ms);

    sqlite3* get() const { return db_; }
    bool valid() const { return db_ != nullptr; }

    // Runs one or more statements separated by semicolons.
    Status exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // The statement for `sql` from this connection's cache: prepared on first use and
    // reused for the life of the connection, for statements run once per row of a loop.
    // Only one handle per text may be alive at a time.
    Result<CachedStatement> cached(std::string_view sql);

    std::string error_text() const;
    std::int64_t changes() const;
    bool in_transaction() const;
    void close();

    // Called once with the connection still open when it is closed (or destroyed), before
    // its cached statements are finalized; for the last work of the module that opened it.
    void set_before_close(void (*hook)(Connection&)) { before_close_ = hook; }

private:
    sqlite3* db_ = nullptr;
    std::map<std::string, Statement, std::less<>> cache_;
    void (*before_close_)(Connection&) = nullptr;
};

// A borrowed cached statement. It is reset, its bindings cleared, when the handle goes
// away, so a cached read never keeps a snapshot open between uses.
class CachedStatement {
public:
    explicit CachedStatement(Statement& stmt) : stmt_(&stmt) {}
    CachedStatement(CachedStatement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
    CachedStatement& operator=(CachedStatement&&) = delete;
    CachedStatement(const CachedStatement&) = delete;
    ~CachedStatement();

    Statement& operator*() const { return *stmt_; }
    Statement* operator->() const { return stmt_; }

private:
    Statement* stmt_ = nullptr;
};

// BEGIN on construction (the caller's statement text), ROLLBACK on destruction unless
// commit() succeeded.
class Transaction {
public:
    static Result<Transaction> begin(Connection& db, std::string_view begin_sql = "BEGIN DEFERRED");
    Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    Status commit();
    void rollback();

private:
    explicit Transaction(Connection* db) : db_(db) {}
    Connection* db_ = nullptr;
};

// Holds the connection's `synchronous` level at FULL, so every commit reaches the disk
// before it returns, and puts the previous level back when it goes away. For commits on
// whose strength files are deleted next: at level NORMAL a power loss may undo a commit,
// but never the deletions made after it. SQLite refuses the change inside a transaction,
// so raise it before beginning one.
class FullSync {
public:
    static Result<FullSync> raise(Connection& db);
    FullSync(FullSync&& other) noexcept : db_(other.db_), previous_(other.previous_) { other.db_ = nullptr; }
    FullSync& operator=(FullSync&&) = delete;
    FullSync(const FullSync&) = delete;
    ~FullSync();

private:
    FullSync(Connection* db, std::int64_t previous) : db_(db), previous_(previous) {}
    Connection* db_ = nullptr;
    std::int64_t previous_ = 2;
};

}  // namespace tarnwick::base::sqlite
