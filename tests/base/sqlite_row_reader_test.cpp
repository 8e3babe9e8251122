// Reading a row whole: every column lands where it is asked to, and a failure keeps the
// first column's text and leaves the destinations after it untouched.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "base/sqlite.hpp"

namespace tarnwick::base::sqlite {
namespace {

// Prepares the query and steps it once so the returned statement stands on its first row. EXPECT
// is used rather than ASSERT because ASSERT only works in functions returning void, so a failure
// is recorded and the code below still runs.
Statement one_row(Connection& db, std::string_view sql) {
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << stmt.error();
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value() && *row);
    return std::move(*stmt);
}

TEST(SqliteRowReader, ReadsEveryColumnOfAGoodRow) {
    auto db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0);
    ASSERT_TRUE(db.has_value()) << db.error();
    // The two NULL columns show that opt_text and opt_integer clear destinations preset to "stale"
    // and 1 to nullopt, rather than leaving them as they were.
    auto stmt = one_row(*db, "SELECT 'a' AS t, NULL AS nt, 7 AS i, NULL AS ni, 'b' AS t2");
    std::string text, checked;
    std::optional<std::string> no_text = "stale";
    std::int64_t integer = 0;
    std::optional<std::int64_t> no_integer = 1;
    RowReader read(stmt);
    read.text(0, text);
    read.opt_text(1, no_text);
    read.integer(2, integer);
    read.opt_integer(3, no_integer);
    // take moves the value of an already computed Result into its destination, alongside the
    // column reads.
    read.take(Result<std::string>("checked"), checked);
    EXPECT_FALSE(read.error().has_value());
    EXPECT_EQ(text, "a");
    EXPECT_EQ(no_text, std::nullopt);
    EXPECT_EQ(integer, 7);
    EXPECT_EQ(no_integer, std::nullopt);
    EXPECT_EQ(checked, "checked");
}

TEST(SqliteRowReader, TheFirstFailureStandsAndStopsTheReading) {
    auto db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0);
    ASSERT_TRUE(db.has_value()) << db.error();
    // Column 1 is text where an integer is asked for and column 2 is NULL for a non-optional
    // integer, so both reads would fail. The expected message still names only column 1. `after`
    // stays -1 although column 3 holds a valid 5.
    auto stmt = one_row(*db, "SELECT 'a' AS t, 'x' AS bad, NULL AS worse, 5 AS i");
    std::string text;
    std::int64_t bad = -1, worse = -1, after = -1;
    RowReader read(stmt);
    read.text(0, text);
    read.integer(1, bad);
    read.integer(2, worse);
    read.integer(3, after);
    ASSERT_TRUE(read.error().has_value());
    EXPECT_EQ(*read.error(), "Invalid column type Text at index: 1, name: bad");
    EXPECT_EQ(text, "a");
    EXPECT_EQ(bad, -1);
    EXPECT_EQ(after, -1);
}

}  // namespace
}  // namespace tarnwick::base::sqlite
