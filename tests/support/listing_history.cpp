/*
 * Fills a catalogue with generated checkpoints and file rows in one SQL transaction, and runs raw
 * SQL on a catalogue that has not been initialized, for states a test sets up by hand.
 */
#include "support/listing_history.hpp"

#include <stdexcept>

#include "db/schema.hpp"

namespace tarnwick::test {

void seed_listing_history(const std::filesystem::path& root, int checkpoints, int files_per_checkpoint) {
    std::filesystem::create_directories(root / ".tarnwick");
    auto db = db::open_catalogue(root);
    if (!db) throw std::runtime_error(db.error());
    // The catalogue is created and initialized even when no rows are asked for.
    if (checkpoints <= 0 || files_per_checkpoint < 0) return;
    const std::string n = std::to_string(checkpoints);
    const std::string f = std::to_string(files_per_checkpoint);
    // Two recursive CTEs count i from 0 to checkpoints-1 and j from 0 to files-1, and the file
    // rows are their cross product. For example, i=1500 gives created_at 2024-01-02T01:00. Pinned
    // values cycle 0, 1, -7, every fifth commit message is NULL, and every eleventh file size is
    // -5.
    const std::string sql =
        "BEGIN;"
        "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i + 1 < " +
        n +
        ") "
        "INSERT INTO checkpoints(checkpoint_id, message, created_at, pinned, total_size_bytes, file_count, trigger, "
        "git_commit_message, engine_version) "
        "SELECT printf('C%04d', i), printf('tarnwick: checkpoint \"%d\"' || char(10, 9, 1) || 'é 한', i), "
        "printf('2024-%02d-%02dT%02d:%02d:00.000000Z', 1 + i / 40000 % 12, 1 + i / 1440 % 28, i / 60 % 24, i % 60), "
        "CASE i % 3 WHEN 0 THEN 0 WHEN 1 THEN 1 ELSE -7 END, i * 1000, " +
        f +
        ", "
        "CASE WHEN i % 2 = 0 THEN 'manual' ELSE 'post_commit' END, "
        "CASE WHEN i % 5 = 0 THEN NULL ELSE printf('commit %d \\ /', i) END, 'rust-v2' FROM c;"
        "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i + 1 < " +
        n +
        "), "
        "f(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM f WHERE j + 1 < " +
        f +
        ") "
        "INSERT INTO checkpoint_files(checkpoint_id, relative_path, hash, size) "
        "SELECT printf('C%04d', i), printf('src/dir%d/파일-%05d \"q\".txt', j % 7, (j * 7919) % 100003), 'h', "
        "CASE WHEN j % 11 = 0 THEN -5 ELSE i + j * 3 END FROM c, f;"
        "COMMIT;";
    if (auto done = db->exec(sql); !done) throw std::runtime_error(done.error());
    // The anchor row of `f` ignores the bound, so 0 files still inserts one file row per
    // checkpoint. The DELETE removes those rows, and with them every other row in the table.
    if (files_per_checkpoint == 0) {
        if (auto done = db->exec("DELETE FROM checkpoint_files"); !done) throw std::runtime_error(done.error());
    }
}

void catalogue_sql(const std::filesystem::path& root, const std::string& sql) {
    auto db = db::open_catalogue_uninitialized(root);
    if (!db) throw std::runtime_error(db.error());
    // The error message starts with the statement that failed.
    if (auto done = db->exec(sql); !done) throw std::runtime_error(sql + ": " + done.error());
}

}  // namespace tarnwick::test
