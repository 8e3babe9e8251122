/*
 * Builds the folder size tree from the catalogue's checkpoint_files rows. summarize first resolves
 * the catalogue path under the project root. A missing file yields a root-only tree with a
 * warning, and a link is refused; otherwise the rows are read through read_consistently.
 * read_summary sets query_only, checks that the table exists, and sums the rows per stored path in
 * PathTotals. Each distinct path then goes once, as normalized components, into GraphNodeBuilder,
 * whose flat node vector into_node turns into nested BackupGraphNode values with each child list
 * sorted. All size sums saturate instead of wrapping.
 */
#include "catalogue/graph_summary.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_map>

#include "base/fs.hpp"
#include "catalogue/texts.hpp"
#include "db/read_only.hpp"
#include "security/path_guard.hpp"

namespace tarnwick::catalogue::graph_summary {
namespace {

constexpr std::string_view kRootName = "백업";
constexpr std::string_view kNoFilesTableWarning = "checkpoint_files table이 없어 백업 범위 그래프를 표시하지 않습니다.";

// Sizes come from the catalogue; a sum past the 64-bit range stays at its limit rather
// than wrapping around.
void add_size(std::int64_t& total, std::int64_t size) {
    // The builtin leaves the wrapped value in total, so it must be overwritten: max-10 plus 20
    // gives max.
    if (__builtin_add_overflow(total, size, &total)) total = std::numeric_limits<std::int64_t>::max();
}

// Sizes and row counts per stored path, before any path is normalized or walked.
class PathTotals {
public:
    // Hash's is_transparent together with std::equal_to<> lets find take the string_view as is, so
    // a std::string is built only for a path not seen before.
    void add(std::string_view path, std::int64_t size) {
        auto found = totals_.find(path);
        if (found == totals_.end()) found = totals_.emplace(std::string(path), Total{}).first;
        add_size(found->second.size, size);
        ++found->second.rows;
    }

    // A path that normalizes to nothing ("", ".", "../..") is skipped: its size reaches no node
    // and its rows are not counted. Distinct stored paths that normalize alike, such as "a/b" and
    // "a\\b", reach the same node through separate add calls.
    void into(GraphNodeBuilder& builder, std::int64_t& row_count) const {
        for (const auto& [path, total] : totals_) {
            const auto components = normalized_components(path);
            if (components.empty()) continue;
            builder.add(components, total.size);
            row_count += total.rows;
        }
    }

private:
    struct Total {
        std::int64_t size = 0;
        std::int64_t rows = 0;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, Total, Hash, std::equal_to<>> totals_;
};

// Reads every table name and compares in C++; a failure on any step fails the whole summary.
Result<bool> has_files_table(base::sqlite::Connection& db) {
    auto stmt = db.prepare("SELECT name FROM sqlite_master WHERE type='table'");
    if (!stmt) return fail("failed to inspect backup DB tables: " + stmt.error());
    bool found = false;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail("failed to parse backup DB table name: " + row.error());
        if (!*row) break;
        auto name = stmt->text(0);
        if (!name) return fail("failed to parse backup DB table name: " + name.error());
        if (*name == "checkpoint_files") found = true;
    }
    return found;
}

Result<BackupGraphSummaryReport> read_summary(base::sqlite::Connection& db) {
    BackupGraphSummaryReport report;
    report.db_exists = true;
    // If query_only cannot be set, only a warning is recorded and the summary still goes on.
    if (auto guarded = db.exec("PRAGMA query_only = 1"); !guarded) {
        report.warnings.push_back(catalogue::texts::query_only_failed(guarded.error()));
    }
    GraphNodeBuilder builder;
    auto files_table = has_files_table(db);
    if (!files_table) return fail(files_table.error());
    if (!*files_table) {
        report.warnings.emplace_back(kNoFilesTableWarning);
    } else {
        // The tree does not depend on the order of the rows (sizes are positive, so the
        // saturating sums come out alike in any order), so the rows are read as stored,
        // without a sort, and the same path of many checkpoints is walked into the tree once.
        auto stmt = db.prepare("SELECT relative_path, size FROM checkpoint_files WHERE size > 0");
        if (!stmt) return fail("failed to prepare backup graph summary query: " + stmt.error());
        PathTotals totals;
        for (;;) {
            auto row = stmt->step();
            if (!row) return fail("failed to parse backup graph summary row: " + row.error());
            if (!*row) break;
            auto path = stmt->text_view(0);
            if (!path) return fail("failed to parse backup graph summary row: " + path.error());
            auto size = stmt->integer(1);
            if (!size) return fail("failed to parse backup graph summary row: " + size.error());
            // Skipping non-positive sizes here as well keeps every added size positive, which the
            // order-independence of the saturating sums relies on.
            if (*size <= 0) continue;
            totals.add(*path, *size);
        }
        // file_row_count includes only rows whose path kept at least one component.
        totals.into(builder, report.file_row_count);
    }
    // With no table, or no usable rows, only the root remains, with size 0 and no children.
    report.root = std::move(builder).into_node();
    return report;
}

}  // namespace

void BackupGraphNode::write(base::JsonWriter& w) const {
    w.begin_object();
    w.key("id").string(id);
    w.key("name").string(name);
    w.key("path").string(path);
    w.key("size_bytes").i64(size_bytes);
    w.key("children").begin_array();
    for (const auto& child : children) child.write(w);
    w.end_array();
    w.end_object();
}

// The root sits at index 0 with an empty path, and every add walk starts from it.
GraphNodeBuilder::GraphNodeBuilder() { nodes_.push_back(Entry{std::string(kRootName), std::string(), 0, {}}); }

// Example: {"src","a.cpp"} with size 10 adds 10 to the root, "src" and "src/a.cpp"; a later
// {"src","b.h"} with size 5 reuses "src" (now 15) and creates "src/b.h".
void GraphNodeBuilder::add(const std::vector<std::string_view>& components, std::int64_t size) {
    std::size_t current = 0;
    add_size(nodes_[current].size, size);
    for (const auto component : components) {
        auto& children = nodes_[current].children;
        auto found = children.find(component);
        std::size_t next = 0;
        if (found != children.end()) {
            next = found->second;
        } else {
            // The new node's index is the vector size before push_back; children maps store
            // indices, which stay valid when the vector reallocates, unlike references.
            next = nodes_.size();
            std::string path = nodes_[current].path;
            if (!path.empty()) path += '/';
            path += component;
            children.emplace(std::string(component), next);
            // `children` may dangle after this push_back; it is not used again.
            nodes_.push_back(Entry{std::string(component), std::move(path), 0, {}});
        }
        add_size(nodes_[next].size, size);
        current = next;
    }
}

BackupGraphNode GraphNodeBuilder::into_node() && {
    std::vector<BackupGraphNode> built(nodes_.size());
    // Children sit after their parents, so walking backwards finishes every child first.
    for (std::size_t i = nodes_.size(); i-- > 0;) {
        Entry& entry = nodes_[i];
        BackupGraphNode& node = built[i];
        node.id = entry.path.empty() ? std::string("root") : entry.path;
        node.name = std::move(entry.name);
        node.path = std::move(entry.path);
        node.size_bytes = entry.size;
        node.children.reserve(entry.children.size());
        // Each index has exactly one parent, so each built child is moved out exactly once, and
        // only after it was finished.
        for (const auto& [name, index] : entry.children) node.children.push_back(std::move(built[index]));
        // Example: ("b",5), ("a",9), ("a",5) sort as ("a",9), ("a",5), ("b",5).
        std::sort(node.children.begin(), node.children.end(), [](const BackupGraphNode& a, const BackupGraphNode& b) {
            if (a.size_bytes != b.size_bytes) return a.size_bytes > b.size_bytes;
            return a.name < b.name;
        });
        entry.children.clear();
    }
    // Index 0 is the root, built last in the backwards walk.
    return std::move(built[0]);
}

void BackupGraphSummaryReport::write_members(base::JsonWriter& w) const {
    w.key("db_exists").boolean(db_exists);
    w.key("file_row_count").i64(file_row_count);
    w.key("root");
    root.write(w);
    w.key("warnings").string_array(warnings);
}

// Splits on both separators and drops empty, "." and ".." pieces without climbing: "a\\./b//../c"
// gives a, b, c.
std::vector<std::string_view> normalized_components(std::string_view relative_path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The <= lets the piece after the last separator be read; start then passes the size and the
    // loop ends. An empty input yields one empty piece, which is dropped.
    while (start <= relative_path.size()) {
        std::size_t end = relative_path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = relative_path.size();
        const auto piece = relative_path.substr(start, end - start);
        if (!piece.empty() && piece != "." && piece != "..") out.push_back(piece);
        start = end + 1;
    }
    return out;
}

Result<BackupGraphSummaryReport> summarize(const std::filesystem::path& root) {
    const auto db_path = security::resolve_under(root, ".tarnwick/tarnwick.db");
    if (!db_path) return fail("backup DB path escaped project root");

    // stat_follow follows links, so a dangling link is treated as no catalogue here, while a link
    // to an existing file is refused just below.
    if (!base::stat_follow(*db_path)) {
        BackupGraphSummaryReport report;
        report.root = GraphNodeBuilder().into_node();
        report.warnings.emplace_back(catalogue::texts::kNoCatalogue);
        return report;
    }
    if (base::is_symlink(*db_path)) return fail("backup graph summary refuses to follow symlinks");

    return db::read_consistently(*db_path, "failed to open backup DB read-only: ",
                                 [](db::ReadOnlyCatalogue& catalogue) { return read_summary(catalogue.connection()); });
}

}  // namespace tarnwick::catalogue::graph_summary
