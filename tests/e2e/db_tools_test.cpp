// The catalogue tools through the engine executable: one request on standard input, one
// line out, the report's members at the response's own level.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/catalogue_fixture.hpp"

namespace tarnwick::test {
namespace {

using nlohmann::json;

// The extra text is appended raw just before the closing brace, so it must begin with a comma:
// ",\"apply\":true" yields {"command":…,"root":"…","apply":true} and a newline.
std::string request(const std::string& command, const TempDir& dir, const std::string& extra = "") {
    return "{\"command\":\"" + command + "\",\"root\":" + json_quote(dir.path().string()) + extra + "}\n";
}

// The first newline must be the last character, so the output is exactly one line; the raw text,
// newline included, is returned for parsing or prefix checks.
std::string line_of(const EngineRun& run) {
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.err.empty()) << run.err;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "not exactly one line";
    return run.out;
}

// One checkpoint with two file rows of 40 and 2 bytes: the source of the graph's file_row_count of
// 2 and root size_bytes of 42, while the message's tail "start" is the display name the viewer is
// expected to show.
void catalogue_with_files(const TempDir& dir) {
    auto db = current_catalogue(dir.path());
    run_sql(db,
            "INSERT INTO checkpoints (checkpoint_id, message, created_at, engine_version, trigger) VALUES "
            "('20250101000000000000Z', 'tarnwick: checkpoint - start', '2025-01-01T00:00:00.000000Z', 'rust-v2', "
            "'manual');"
            "INSERT INTO checkpoint_files (checkpoint_id, relative_path, hash, size) VALUES "
            "('20250101000000000000Z', 'src/main.rs', 'h', 40), ('20250101000000000000Z', 'README.md', 'h', 2);");
}

TEST(DbToolsEndToEnd, ViewerAndGraphReadTheCatalogueAndLeaveItAlone) {
    TempDir dir;
    catalogue_with_files(dir);
    // Taken before both tools run and compared at the end, so any write by either read-only tool
    // fails the test.
    const auto before = metadata_state(dir.path());

    const auto viewer = json::parse(line_of(run_engine(request("backup_db_viewer_inspect", dir))));
    EXPECT_EQ(viewer["status"], "ok");
    EXPECT_EQ(viewer["result"], "backup_db_viewer_inspect");
    EXPECT_EQ(viewer["rust_v2_count"], 1);
    EXPECT_EQ(viewer["checkpoints"][0]["display_name"], "start");
    EXPECT_EQ(viewer["warnings"], json::array());

    const auto graph = json::parse(line_of(run_engine(request("backup_graph_summary", dir))));
    EXPECT_EQ(graph["result"], "backup_graph_summary");
    EXPECT_EQ(graph["file_row_count"], 2);
    EXPECT_EQ(graph["root"]["size_bytes"], 42);
    EXPECT_EQ(graph["root"]["children"][0]["id"], "src");

    EXPECT_EQ(metadata_state(dir.path()), before);
}

TEST(DbToolsEndToEnd, MaintenanceWritesResultTwiceAndBacksUpOnApply) {
    TempDir dir;
    catalogue_with_files(dir);
    // Checked as text, not parsed: parsing would collapse the repeated "result" key into one,
    // hiding the duplicate; rfind(…, 0) == 0 is a starts-with test.
    const std::string dry = line_of(run_engine(request("backup_db_maintenance", dir, ",\"apply\":false")));
    EXPECT_EQ(
        dry.rfind(
            R"({"status":"ok","result":"backup_db_maintenance","result":"backup_db_maintenance","mode":"dry_run",)", 0),
        0u)
        << dry;
    // A dry run must not create a backup directory.
    EXPECT_FALSE(std::filesystem::exists(dir / ".tarnwick/db_maintenance_backups"));

    const auto applied = json::parse(line_of(run_engine(request("backup_db_maintenance", dir, ",\"apply\":true"))));
    EXPECT_EQ(applied["mode"], "apply");
    EXPECT_EQ(applied["quick_check"], "ok");
    ASSERT_TRUE(applied["backup_path"].is_string());
    // The reported backup path is a directory holding a copy of the catalogue file.
    EXPECT_TRUE(
        std::filesystem::exists(std::filesystem::path(applied["backup_path"].get<std::string>()) / "tarnwick.db"));
}

TEST(DbToolsEndToEnd, DamagedCatalogueIsAnErrorLineNotACrash) {
    TempDir dir;
    std::filesystem::create_directories(dir / ".tarnwick");
    // Plain text where the catalogue belongs makes SQLite report "file is not a database".
    write_file(catalogue_file(dir.path()), "not a catalogue at all, just text");
    const struct {
        std::string input;
        const char* code;
        const char* message;
    } cases[] = {
        {request("backup_db_viewer_inspect", dir), "BACKUP_DB_VIEWER_INSPECT_FAILED", "file is not a database"},
        {request("backup_graph_summary", dir), "BACKUP_GRAPH_SUMMARY_FAILED",
         "failed to inspect backup DB tables: file is not a database"},
        {request("backup_db_maintenance", dir, ",\"apply\":true"), "BACKUP_DB_MAINTENANCE_FAILED",
         "file is not a database"},
    };
    for (const auto& c : cases) {
        const auto out = json::parse(line_of(run_engine(c.input)));
        // Even on failure, line_of requires exit code 0 and empty stderr, and the object must hold
        // exactly these three members.
        EXPECT_EQ(out, (json{{"status", "error"}, {"code", c.code}, {"message", c.message}})) << c.input;
    }
}

}  // namespace
}  // namespace tarnwick::test
