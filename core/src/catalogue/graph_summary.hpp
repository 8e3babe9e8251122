// The size tree of backed-up bytes by folder, for the front end's size graph: every
// checkpoint file row with a positive size adds its size to the node of its file and to
// every folder above it, over all checkpoints together.
//
// Read-only like the viewer (read-only connection, query_only, no initialization, no
// -wal/-shm created), and it refuses a catalogue path that is a symbolic link. Paths are
// normalized lexically (`\` as `/`, empty, `.` and `..` components dropped). The rows are
// read in stored order (the tree does not depend on it) and added up per stored path
// first, so each distinct path is normalized and walked once however many checkpoints
// hold it. The whole tree is held in memory; every node carries its full path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.hpp"
#include "base/result.hpp"

namespace tarnwick::catalogue::graph_summary {

struct BackupGraphNode {
    std::string id;    // the path, or "root"
    std::string name;  // the last component, or "백업" for the root
    std::string path;  // empty for the root
    std::int64_t size_bytes = 0;
    // By size descending, equal sizes by name in ascending byte order.
    std::vector<BackupGraphNode> children;

    void write(base::JsonWriter& w) const;
};

// The mutable tree while rows are added. Nodes live in one vector; a child always comes
// after its parent, which lets `into_node` assemble the tree bottom-up without recursion.
class GraphNodeBuilder {
public:
    GraphNodeBuilder();

    // Adds `size` to the root and to the node of every component prefix of `components`
    // (already normalized), creating missing nodes.
    void add(const std::vector<std::string_view>& components, std::int64_t size);

    BackupGraphNode into_node() &&;

private:
    struct Entry {
        std::string name;
        std::string path;
        std::int64_t size = 0;
        std::map<std::string, std::size_t, std::less<>> children;
    };
    std::vector<Entry> nodes_;
};

struct BackupGraphSummaryReport {
    bool db_exists = false;
    std::int64_t file_row_count = 0;
    BackupGraphNode root;
    std::vector<std::string> warnings;

    void write_members(base::JsonWriter& w) const;
};

// Components of a stored relative path after normalization; empty when nothing is left.
std::vector<std::string_view> normalized_components(std::string_view relative_path);

// Failures: "backup DB path escaped project root", "backup graph summary refuses to
// follow symlinks", "failed to open backup DB read-only: ...", and the table-list and
// row failures, each with SQLite's text after the colon.
Result<BackupGraphSummaryReport> summarize(const std::filesystem::path& root);

}  // namespace tarnwick::catalogue::graph_summary
