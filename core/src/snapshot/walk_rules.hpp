// What the walk leaves out, shared with the watcher and `tarnwick ignored` so that all
// three always agree on what belongs to the project.
//
// Three kinds of rule: the built-in folder names (tool, dependency and build folders, any
// depth, ignoring ASCII case), the excluded file names (files the engine and its front end
// write, any depth, exact), and the lines of the project's `.tarnwickignore`
// (snapshot/ignore_file.hpp). The built-in folder names count as lines before the file's
// own, so the file's last matching line decides: `!library/` brings such a folder back,
// `vendor/` leaves one more out. The excluded file names and the engine's own parts of the
// metadata directory are never brought back: those files change under the engine's hands.
// A path below a folder left out is never reached, so nothing below one comes back.
//
// Rules are read-only once made and may be shared between threads.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "snapshot/ignore_file.hpp"

namespace tarnwick::snapshot {

// The metadata directory, relative to the root, without its trailing `/`.
inline constexpr std::string_view kMetadataDir = ".tarnwick";

// Why a path is left out.
struct LeftOut {
    enum class Rule { folder_name, file_name, ignore_line };
    Rule rule = Rule::folder_name;
    std::size_t line = 0;  // ignore_line: the line of `.tarnwickignore`
    std::string pattern;   // ignore_line: the line as written
};

class Rules {
public:
    // The built-in rules alone, as for a project without an ignore file.
    Rules() = default;
    explicit Rules(ignore::IgnoreFile file) : file_(std::move(file)) {}

    // The rules of the project whose root is open as `root_fd`: its `.tarnwickignore` if
    // there is one. An ignore file that exists but cannot be read fails: taken without
    // it, a snapshot would hold files the user left out, and a restore measured against
    // it could delete them.
    static Result<Rules> load(int root_fd);

    // Why the directory `name` is not entered, given its relative path in NFC without a
    // trailing `/`; nothing when it is. The engine's own subtrees are not asked about here.
    std::optional<LeftOut> directory_left_out(std::string_view name, std::string_view relative) const;
    // Why the regular file `name` at `relative` (NFC) is left out; nothing when it is kept.
    std::optional<LeftOut> file_left_out(std::string_view name, std::string_view relative) const;

    bool has_file() const { return !file_.empty(); }

private:
    ignore::IgnoreFile file_;
};

// True when the walk lists the directory `name` found below the root; `relative` is its
// raw relative path ending in `/` (for example "src/lib/"). False for a folder the rules
// leave out and for an excluded part of the metadata directory.
bool walk_enters(const Rules& rules, std::string_view name, std::string_view relative);

// Raw relative bytes to the text paths are known by: lossy UTF-8, then NFC.
std::string relative_text(std::string_view raw);

// Parts of the metadata directory the engine keeps for itself (relative text, any depth).
bool in_excluded_subtree(std::string_view relative);
bool is_excluded_name(std::string_view name);

// The excluded file names, as listed for people (the folder names: snapshot.hpp).
std::span<const std::string_view> excluded_file_names();

}  // namespace tarnwick::snapshot
