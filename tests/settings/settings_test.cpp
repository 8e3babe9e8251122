/*
 * Checks the two project settings: the auto-backup flag, kept as a row of the catalogue's db_meta
 * table, and the ai_enhancement line of a line-based config file. Reads create nothing and fall
 * back to a default when nothing is stored. Config writes wait on a lock file beside the config
 * and leave the old file whole when they fail. Child processes are used where a test needs a file
 * size cap or a second setter running at the same time.
 */
#include "settings/settings.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/sqlite.hpp"
#include "db/schema.hpp"
#include "support/child_process.hpp"
#include "support/lock_wait.hpp"
#include "support/test_support.hpp"

namespace tarnwick::settings {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Writes the raw value straight into db_meta, so the reader's parsing can be tested on arbitrary
// strings.
void store_auto_backup(const fs::path& root, const std::string& value) {
    auto db = db::open_catalogue(root);
    ASSERT_TRUE(db) << db.error();
    auto st = db->prepare("INSERT OR REPLACE INTO db_meta(key, value) VALUES ('auto_backup_on_commit', ?)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, value));
    ASSERT_TRUE(st->run());
}

TEST(Settings, AutoBackupReadsOnWithoutACatalogueAndCreatesNothing) {
    TempDir dir;
    // With no catalogue the flag reads on, and reading must not create the metadata folder.
    auto on = auto_backup_status(dir.path());
    ASSERT_TRUE(on) << on.error();
    EXPECT_TRUE(*on);
    EXPECT_FALSE(fs::exists(dir / ".tarnwick"));
}

TEST(Settings, AutoBackupStoredValuesReadOffOnlyForZero) {
    // After surrounding whitespace is trimmed, only the exact text 0 means off. '00', 'false',
    // 'off' and even an empty value read as on.
    const std::pair<const char*, bool> cases[] = {
        {"0", false},    {" 0 ", false}, {"\t0\n", false}, {"1", true},
        {"false", true}, {"", true},     {"00", true},     {"off", true},
    };
    for (const auto& [value, expected] : cases) {
        TempDir dir;
        fs::create_directory(dir / ".tarnwick");
        store_auto_backup(dir.path(), value);
        auto on = auto_backup_status(dir.path());
        ASSERT_TRUE(on) << on.error();
        EXPECT_EQ(*on, expected) << '"' << value << '"';
    }
}

TEST(Settings, AutoBackupOfAFreshCatalogueIsTheSeededOff) {
    TempDir dir;
    fs::create_directory(dir / ".tarnwick");
    // Opening the catalogue seeds the flag as 0, so a fresh database reads off while no database
    // at all reads on.
    ASSERT_TRUE(db::open_catalogue(dir.path()));
    EXPECT_EQ(auto_backup_status(dir.path()), false);
}

TEST(Settings, SetAutoBackupCreatesOnlyTheMetaTable) {
    TempDir dir;
    ASSERT_EQ(set_auto_backup(dir.path(), true), true);
    EXPECT_EQ(auto_backup_status(dir.path()), true);
    ASSERT_EQ(set_auto_backup(dir.path(), false), false);
    EXPECT_EQ(auto_backup_status(dir.path()), false);

    // Opened read-write without SQLITE_OPEN_CREATE, so the open fails unless set_auto_backup
    // already made the file.
    auto db = base::sqlite::Connection::open(db::catalogue_path(dir.path()), SQLITE_OPEN_READWRITE, 0);
    ASSERT_TRUE(db);
    auto st = db->prepare("SELECT group_concat(name) FROM sqlite_master");
    ASSERT_TRUE(st && st->step());
    // The only schema objects are db_meta and the index SQLite makes for its key constraint. The
    // setter creates no other catalogue table.
    EXPECT_EQ(st->text(0), "db_meta,sqlite_autoindex_db_meta_1");
    auto rows = db->prepare("SELECT key || '=' || value FROM db_meta");
    ASSERT_TRUE(rows && rows->step().value_or(false));
    EXPECT_EQ(rows->text(0), "auto_backup_on_commit=0");
    // Exactly one row holds the last value set; the next step finds no further row.
    EXPECT_EQ(rows->step().value_or(true), false);
}

TEST(Settings, AutoBackupReportsSqliteErrors) {
    TempDir dir;
    write_file(dir / ".tarnwick/tarnwick.db", "this is not a database, only text long enough to have a header");
    auto on = auto_backup_status(dir.path());
    ASSERT_FALSE(on);
    // SQLite's own message reaches the caller unchanged, from the reader and the setter alike.
    EXPECT_EQ(on.error(), "file is not a database");
    auto set = set_auto_backup(dir.path(), true);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "file is not a database");
}

TEST(Settings, AiEnhancementReadsTheFirstKeyLine) {
    // The first line whose trimmed key is exactly ai_enhancement decides. Its value counts only if
    // it is true in some letter case, so 'yes' and '1' read off, a later duplicate is ignored, and
    // a commented line is no key.
    const std::pair<const char*, bool> cases[] = {
        {"schema_version: 1\nai_enhancement: true\n", true},
        {"  ai_enhancement:   TRUE  \n", true},
        {"ai_enhancement:True\r\n", true},
        {"ai_enhancement: yes\n", false},
        {"ai_enhancement: 1\n", false},
        {"AI_ENHANCEMENT: true\n", false},
        {"ai_enhancement: false\nai_enhancement: true\n", false},
        {"x: 1\n", false},
        {"", false},
        {"# ai_enhancement: true\n", false},
    };
    for (const auto& [content, expected] : cases) {
        TempDir dir;
        write_file(config_path(dir.path()), content);
        auto on = ai_enhancement_status(dir.path());
        ASSERT_TRUE(on) << on.error();
        EXPECT_EQ(*on, expected) << content;
    }
    TempDir none;
    // A missing config file reads off rather than failing.
    EXPECT_EQ(ai_enhancement_status(none.path()), false);
}

TEST(Settings, AiEnhancementUnreadableFileIsAFailure) {
    TempDir dir;
    // The whole file is checked as UTF-8 even though the key line comes first, so one bad byte
    // after it still fails the read.
    write_file(config_path(dir.path()), "ai_enhancement: true\n\xFF\n");
    auto on = ai_enhancement_status(dir.path());
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error(), "stream did not contain valid UTF-8");
    fs::create_directories(config_path(dir / "d"));
    // A directory at the config path gives the OS error for reading a directory.
    EXPECT_EQ(ai_enhancement_status(dir / "d").error(), "Is a directory (os error 21)");
}

TEST(Settings, SetAiEnhancementRewritesOnlyItsLine) {
    struct Case {
        const char* before;  // nullptr: no file
        bool enabled;
        const char* after;
    };
    // An absent or empty file gains a schema_version line first. Otherwise the lines are kept and
    // CRLF becomes LF. Blank and whitespace-only lines at the end are dropped. The first
    // ai_enhancement line is rewritten without its indentation, or appended if there is none. A
    // file of blank lines only gets no schema_version.
    const Case cases[] = {
        {nullptr, true, "schema_version: 1\nai_enhancement: true\n"},
        {"", false, "schema_version: 1\nai_enhancement: false\n"},
        {"x: 1\n\n\n", true, "x: 1\nai_enhancement: true\n"},
        {"a: 1\r\n  ai_enhancement: false  \r\nb: 2\r\n", true, "a: 1\nai_enhancement: true\nb: 2\n"},
        {"ai_enhancement: x\nai_enhancement: y\n", false, "ai_enhancement: false\nai_enhancement: y\n"},
        {"  # keep me\nz: 3", true, "  # keep me\nz: 3\nai_enhancement: true\n"},
        {"\n \n", true, "ai_enhancement: true\n"},
        {"a: 1  \n\t\n", true, "a: 1  \nai_enhancement: true\n"},
        {"ai_enhancement: true\n\n", false, "ai_enhancement: false\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.before != nullptr) write_file(config_path(dir.path()), c.before);
        auto set = set_ai_enhancement(dir.path(), c.enabled);
        ASSERT_TRUE(set) << set.error();
        EXPECT_EQ(*set, c.enabled);
        EXPECT_EQ(test::read_file(config_path(dir.path())), c.after) << (c.before ? c.before : "(none)");
        EXPECT_EQ(ai_enhancement_status(dir.path()), c.enabled);
    }
    TempDir twice;
    ASSERT_TRUE(set_ai_enhancement(twice.path(), true));
    ASSERT_TRUE(set_ai_enhancement(twice.path(), false));
    // The second call rewrites only the key line of the file the first call created.
    EXPECT_EQ(test::read_file(config_path(twice.path())), "schema_version: 1\nai_enhancement: false\n");
}

TEST(Settings, SetAiEnhancementNeverDiscardsWhatItCannotRead) {
    TempDir dir;
    const std::string unreadable = "keep: \xFF\xFE\n";
    write_file(config_path(dir.path()), unreadable);
    auto set = set_ai_enhancement(dir.path(), true);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "stream did not contain valid UTF-8");
    // A file that cannot be decoded is left byte for byte.
    EXPECT_EQ(test::read_file(config_path(dir.path())), unreadable);
    // The lock is released on this failure path as well.
    EXPECT_FALSE(fs::exists(config_path(dir.path()).string() + ".lock"));
}

TEST(Settings, SetAiEnhancementFailuresLeaveThePreviousFile) {
    TempDir dir;
    write_file(dir / "blocked/.tarnwick", "");
    // A plain file where the .tarnwick folder must go makes creating the config's folder fail with
    // EEXIST.
    EXPECT_EQ(set_ai_enhancement(dir / "blocked", true).error(), "File exists (os error 17)");

    // 141 bytes, and the new content is 140, both above the child's 50-byte cap.
    const std::string before = "schema_version: 1\n" + std::string(100, '#') + "\nai_enhancement: false\n";
    write_file(config_path(dir.path()), before);
    ::chmod(config_path(dir.path()).c_str(), 0640);
    // Run in a child so the size cap cannot reach the test process. The child exits 0 only on the
    // exact EFBIG message.
    const int status = test::run_in_child([&] {
        test::limit_file_size(50);
        auto set = set_ai_enhancement(dir.path(), true);
        return !set && set.error() == "File too large (os error 27)" ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    // The failed write left the existing file untouched.
    EXPECT_EQ(test::read_file(config_path(dir.path())), before);
    ASSERT_TRUE(set_ai_enhancement(dir.path(), true));
    struct stat st {};
    ASSERT_EQ(::stat(config_path(dir.path()).c_str(), &st), 0);
    // 0640 was set before the failed attempt, and the successful replacement keeps it.
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "permission bits kept across the replacement";
}

TEST(Settings, SetAiEnhancementWaitsForAnotherSetter) {
    TempDir dir;
    write_file(config_path(dir.path()), "schema_version: 1\nai_enhancement: false\n");
    const auto lock = config_path(dir.path()).string() + ".lock";
    // An existing lock file stands for another setter holding the lock.
    write_file(lock, "");
    const pid_t setter = test::start_child([&] { return set_ai_enhancement(dir.path(), true) ? 0 : 1; });
    // Its first sleep is its lock poll: it has found the lock taken.
    EXPECT_TRUE(test::wait_until_sleeping(setter));
    EXPECT_EQ(ai_enhancement_status(dir.path()), false) << "written while another setter held the lock";
    // Removing it lets the waiting child take the lock, write and exit 0.
    fs::remove(lock);
    EXPECT_EQ(test::wait_child(setter), 0);
    EXPECT_EQ(ai_enhancement_status(dir.path()), true);
    // The child removes its own lock after writing.
    EXPECT_FALSE(fs::exists(lock));
}

}  // namespace
}  // namespace tarnwick::settings
