// The executable bit through previews and both restores: a flip is a change to preview
// and to restore, restores set it as recorded (keeping the read-only rule), and rows
// without a mode keep what restores did before it was recorded.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "checkpoint/file_mode.hpp"
#include "db/schema.hpp"
#include "restore/files.hpp"
#include "restore/preview.hpp"
#include "restore/restore.hpp"
#include "support/checkpoint_fixture.hpp"
#include "support/test_support.hpp"

namespace tarnwick::restore {
namespace {

namespace fs = std::filesystem;
using test::created_checkpoint;
using test::read_file;
using test::TempDir;
using test::write_file;

// A failed chmod ends only this helper's call, because ASSERT returns from the enclosing function;
// the test itself goes on, and the path is printed with the failure.
void set_mode(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

// Uses lstat, so it reads the mode of a link rather than of its target. The result keeps the
// twelve low bits, which are the permissions plus setuid, setgid and sticky, so a stray special
// bit also fails a comparison.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Restores start from the default bits of a new file: the umask is fixed for the test.
class FixedUmask : public ::testing::Test {
protected:
    // umask returns the previous mask, which is saved here so that TearDown can put it back. With
    // 022, a new file made with the usual 0666 comes out 0644, and that is the value the no-mode
    // rows below expect.
    void SetUp() override { old_ = ::umask(022); }
    void TearDown() override { ::umask(old_); }

private:
    mode_t old_ = 0;
};

// Sets the mode column to NULL on every row of the catalogue, so the checkpoint looks like one
// recorded before modes were kept. It has to run after the checkpoint is made.
void forget_modes(const fs::path& root) {
    auto db = db::open_catalogue(root);
    ASSERT_TRUE(db.has_value()) << db.error();
    ASSERT_TRUE(db->exec("UPDATE checkpoint_files SET file_mode = NULL"));
}

using PreviewFileMode = FixedUmask;

TEST_F(PreviewFileMode, AFlipIsAReplacementAndTheAnswerKeepsItsShape) {
    struct Case {
        const char* name;
        mode_t at_checkpoint, now;
        bool null_rows;
        preview::FileStatus status;
    };
    // Only the executable bits count as a change, so group write alone (0644 to 0664) stays
    // unchanged. A row with no mode is never compared, so removing x from the file behind it shows
    // nothing.
    const Case cases[] = {
        {"+x since", 0644, 0755, false, preview::FileStatus::will_replace},
        {"-x since", 0755, 0644, false, preview::FileStatus::will_replace},
        {"group write since", 0644, 0664, false, preview::FileStatus::unchanged},
        {"-x over a row without a mode", 0755, 0644, true, preview::FileStatus::unchanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "tool", "#!/bin/sh\n");
        set_mode(dir / "tool", c.at_checkpoint);
        const auto id = created_checkpoint(dir.path());
        if (c.null_rows) forget_modes(dir.path());
        set_mode(dir / "tool", c.now);
        const std::vector<std::string> selection{"tool"};
        // Each case goes through both previews, and the two must agree on status and modes.
        for (const bool selected : {false, true}) {
            auto shown =
                selected ? preview::preview_selected(dir.path(), id, selection) : preview::preview_full(dir.path(), id);
            ASSERT_TRUE(shown) << shown.error();
            ASSERT_EQ(shown->selected_files.size(), 1u);
            const auto& file = shown->selected_files[0];
            EXPECT_EQ(file.status, c.status);
            // Both modes are filled only for a replaced file; an unchanged file has neither.
            const bool replaced = c.status == preview::FileStatus::will_replace;
            EXPECT_EQ(file.current_mode.has_value(), replaced);
            EXPECT_EQ(file.backup_mode.has_value(), replaced);
            if (replaced) {
                // Both sides are compared in the form of_st_mode gives: current from the mode now,
                // backup from the mode at checkpoint time.
                EXPECT_EQ(*file.current_mode, checkpoint::file_mode::of_st_mode(c.now));
                EXPECT_EQ(*file.backup_mode, checkpoint::file_mode::of_st_mode(c.at_checkpoint));
            }
            // The JSON carries no mode field, even for a replaced file. Both sizes are 10, the
            // length of "#!/bin/sh\n". Only the status and the replace and unchanged counts move
            // with the case.
            EXPECT_EQ(shown->to_json(),
                      R"({"checkpoint_id":")" + id + R"(","selected_files":[{"relative_path":"tool","status":")" +
                          preview::status_text(c.status) +
                          R"(","current_size":10,"backup_size":10}],"summary":{"replace_count":)" +
                          (replaced ? "1" : "0") + R"(,"restore_missing_count":0,"delete_count":0,"unchanged_count":)" +
                          (replaced ? "0" : "1") + "}}");
        }
    }
}

// Both restores, case by case: one file at checkpoint time, then gone or changed.
using RestoreFileMode = FixedUmask;

TEST_F(RestoreFileMode, BothRestoresSetTheExecutableBitAsRecorded) {
    enum class Now { absent, same_content, edited };
    struct Case {
        const char* name;
        mode_t at_checkpoint;
        bool null_rows;
        Now now;
        mode_t now_mode;
        mode_t expected;
    };
    // Going by these rows, a restore adds x for each class that can read and removes x from every
    // class. For example, 0600 becomes 0700, 0444 becomes 0555 and 0750 becomes 0640, while the
    // read and write bits stay as the file had them. Rows without a mode give a new file 0644 and
    // otherwise keep the file's own mode.
    const Case cases[] = {
        {"executable brought back", 0755, false, Now::absent, 0, 0755},
        {"plain brought back", 0644, false, Now::absent, 0, 0644},
        {"+x on a file already right", 0755, false, Now::same_content, 0644, 0755},
        {"-x on a file already right", 0644, false, Now::same_content, 0755, 0644},
        {"+x on a replaced file keeps its other bits", 0755, false, Now::edited, 0600, 0700},
        {"-x on a replaced file keeps its other bits", 0644, false, Now::edited, 0750, 0640},
        {"a read-only target stays read-only", 0755, false, Now::edited, 0444, 0555},
        {"a read-only file already right", 0644, false, Now::same_content, 0555, 0444},
        {"other permission bits are left alone", 0644, false, Now::same_content, 0664, 0664},
        {"no mode: brought back with the default", 0755, true, Now::absent, 0, 0644},
        {"no mode: a replaced file keeps its mode", 0644, true, Now::edited, 0700, 0700},
        {"no mode: a file already right is left alone", 0644, true, Now::same_content, 0755, 0755},
    };
    using Restore = std::function<Status(const fs::path& root, const std::string& id)>;
    // Both restores run every case. The selective one turns the count from restore_selected into
    // an empty Status, or into fail with its error text.
    const std::pair<const char*, Restore> restores[] = {
        {"full", [](const fs::path& root, const std::string& id) { return restore(root, id); }},
        {"selective",
         [](const fs::path& root, const std::string& id) -> Status {
             auto written = files::restore_selected(root, id, {"bin/tool"});
             if (!written) return fail(written.error());
             return {};
         }},
    };
    for (const auto& [kind, run] : restores) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind) + ": " + c.name);
            TempDir dir;
            const fs::path tool = dir / "bin/tool";
            write_file(tool, "#!/bin/sh\necho saved\n");
            set_mode(tool, c.at_checkpoint);
            const auto id = created_checkpoint(dir.path());
            if (c.null_rows) forget_modes(dir.path());
            // absent removes bin entirely, so the restore must recreate the directory as well.
            // same_content changes only the mode. edited rewrites the content and then sets the
            // mode.
            switch (c.now) {
                case Now::absent: fs::remove_all(dir / "bin"); break;
                case Now::same_content: set_mode(tool, c.now_mode); break;
                case Now::edited:
                    // Makes the file owner-writable before the rewrite whatever the case's mode,
                    // and now_mode is applied only after the write.
                    set_mode(tool, 0644);
                    write_file(tool, "#!/bin/sh\necho edited since\n");
                    set_mode(tool, c.now_mode);
                    break;
            }
            ASSERT_TRUE(run(dir.path(), id));
            EXPECT_EQ(read_file(tool), "#!/bin/sh\necho saved\n");
            // The mode is printed in octal on failure so the bits can be read directly.
            EXPECT_EQ(mode_of(tool), c.expected) << std::oct << mode_of(tool);
            // Nothing is left to restore, mode included.
            auto after = preview::preview_full(dir.path(), id);
            // The tree holds only bin/tool, so one unchanged file means the preview finds neither
            // content nor mode left to restore.
            ASSERT_TRUE(after) << after.error();
            EXPECT_EQ(after->summary.unchanged_count, 1u);
        }
    }
}

}  // namespace
}  // namespace tarnwick::restore
