// The project's own ignore file, `.tarnwickignore` at the root, in the syntax people know
// from `.gitignore`: one pattern a line; `#` starts a comment; `!` takes a pattern back; a
// trailing `/` matches directories only; a `/` at the start or inside ties the pattern to
// the root, otherwise it matches a name at any depth; `*` and `?` never cross a `/`, `**`
// as a whole component crosses any number of them; `[...]` with ranges and `[!...]`;
// `\` takes the next character literally; trailing blanks are dropped unless escaped.
// Names compare case-sensitively, byte for byte.
//
// Written by hand: the rules are few, and matching must be exactly the same in the walk,
// the watcher and `tarnwick ignored`. Pure functions on text, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::snapshot::ignore {

inline constexpr std::string_view kFileName = ".tarnwickignore";

struct Pattern {
    std::size_t line = 0;   // 1-based line of the file
    std::string text;       // the line as written, trailing blanks dropped
    std::string glob;       // what is matched: without `!`, the leading and trailing `/`
    bool negated = false;   // `!`: takes the path back
    bool dir_only = false;  // trailing `/`
    bool anchored = false;  // a `/` at the start or inside: matched against the whole path
};

class IgnoreFile {
public:
    static IgnoreFile parse(std::string_view content);

    // The last line that matches `relative` (NFC, `/`-separated, no trailing `/`), or
    // nothing. The caller asks for a path only when its parent directory is entered.
    const Pattern* match(std::string_view relative, bool is_directory) const;

    const std::vector<Pattern>& patterns() const { return patterns_; }
    bool empty() const { return patterns_.empty(); }

private:
    std::vector<Pattern> patterns_;
};

// Whether `path` matches the glob `pattern` as described above (whole path, both anchored).
bool glob_match(std::string_view pattern, std::string_view path);

}  // namespace tarnwick::snapshot::ignore
