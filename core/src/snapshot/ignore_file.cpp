/*
 * Matches slash-separated relative paths against gitignore-style globs, and turns ignore-file text
 * into an ordered list of patterns. parse strips each line's `!`, trailing `/` and leading `/`
 * into flags and keeps the rest as the glob. match walks that list from its end and hands each
 * glob, with either the whole path or its last name, to glob_match. glob_match is a recursive
 * backtracking matcher over pattern and path positions, and class_match reads one bracket set for
 * it.
 */
#include "snapshot/ignore_file.hpp"

namespace tarnwick::snapshot::ignore {
namespace {

// One `[...]` set starting at `pattern[at]` (the `[`). Sets `end` past the `]`; false
// when the set is not closed, and then `[` is taken as a plain character.
bool class_match(std::string_view pattern, std::size_t at, char c, std::size_t& end, bool& matched) {
    // The first character after the optional `!` or `^` is a member even when it is `]`, so `[]a]`
    // matches `]` or `a`.
    std::size_t i = at + 1;
    bool negate = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        negate = true;
        ++i;
    }
    bool found = false;
    bool first = true;
    while (i < pattern.size()) {
        char low = pattern[i];
        if (low == ']' && !first) {
            end = i + 1;
            matched = found != negate;
            return true;
        }
        first = false;
        if (low == '\\' && i + 1 < pattern.size()) low = pattern[++i];
        char high = low;
        // A `-` right before the closing `]` is a plain member. Example: `[a-c]` against `b` gives
        // low `a` and high `c`, so found is set; at `]`, matched is found != negate, which is
        // true.
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            i += 2;
            high = pattern[i];
            if (high == '\\' && i + 1 < pattern.size()) high = pattern[++i];
        }
        const auto u = static_cast<unsigned char>(c);
        if (static_cast<unsigned char>(low) <= u && u <= static_cast<unsigned char>(high)) found = true;
        ++i;
    }
    return false;
}

bool match_from(std::string_view pattern, std::size_t p, std::string_view path, std::size_t s) {
    while (p < pattern.size()) {
        const char c = pattern[p];
        if (c == '*') {
            const bool starts_component = p == 0 || pattern[p - 1] == '/';
            // `**` counts only as a whole component, so `a**` or `**b` fall to the single-star
            // case below.
            if (starts_component && p + 1 < pattern.size() && pattern[p + 1] == '*' &&
                (p + 2 == pattern.size() || pattern[p + 2] == '/')) {
                // `**` alone, or `name/**`: everything at and below this point.
                if (p + 2 == pattern.size()) return true;
                // `**/`: zero or more whole directories.
                const std::size_t rest = p + 3;
                if (match_from(pattern, rest, path, s)) return true;
                for (std::size_t i = s; i < path.size(); ++i) {
                    if (path[i] == '/' && match_from(pattern, rest, path, i + 1)) return true;
                }
                return false;
            }
            while (p < pattern.size() && pattern[p] == '*') ++p;
            // A run of stars acts as one. Each end is tried before the `/` check, so `*` may match
            // nothing but stops at the next `/`: `*.o` against `a.o` fails at 0 and matches at 1.
            for (std::size_t i = s;; ++i) {
                if (match_from(pattern, p, path, i)) return true;
                if (i == path.size() || path[i] == '/') return false;
            }
        }
        if (s == path.size()) return false;
        if (c == '?') {
            if (path[s] == '/') return false;
            ++p;
            ++s;
            continue;
        }
        if (c == '[') {
            std::size_t end = 0;
            bool matched = false;
            if (class_match(pattern, p, path[s], end, matched)) {
                // A set never matches `/`, just as `?` does not.
                if (!matched || path[s] == '/') return false;
                p = end;
                ++s;
                continue;
            }
        }
        // An unclosed `[` and a final lone `\` reach here and match themselves.
        char literal = c;
        if (c == '\\' && p + 1 < pattern.size()) literal = pattern[++p];
        if (path[s] != literal) return false;
        ++p;
        ++s;
    }
    return s == path.size();
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view path) { return match_from(pattern, 0, path, 0); }

IgnoreFile IgnoreFile::parse(std::string_view content) {
    IgnoreFile out;
    std::size_t line_number = 0;
    while (!content.empty()) {
        ++line_number;
        const auto newline = content.find('\n');
        std::string_view line = content.substr(0, newline);
        content.remove_prefix(newline == std::string_view::npos ? content.size() : newline + 1);
        // Files saved by editors that end lines with CR LF read the same.
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Trailing blanks are dropped unless the last one is escaped.
        while (line.ends_with(' ') && !(line.size() >= 2 && line[line.size() - 2] == '\\')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        Pattern pattern;
        pattern.line = line_number;
        pattern.text = std::string(line);
        std::string_view glob = line;
        if (glob.front() == '!') {
            pattern.negated = true;
            glob.remove_prefix(1);
        }
        if (glob.ends_with('/') && !glob.ends_with("\\/")) {
            pattern.dir_only = true;
            glob.remove_suffix(1);
        }
        if (glob.starts_with('/')) {
            pattern.anchored = true;
            glob.remove_prefix(1);
        }
        // The leading `/` is already gone here, so this anchors `a/b`, and also `a/b/` after its
        // trailing `/` was removed.
        if (glob.find('/') != std::string_view::npos) pattern.anchored = true;
        // Lines such as `!` or `/` leave no glob and are dropped, though the line counter has
        // still advanced.
        if (glob.empty()) continue;
        pattern.glob = std::string(glob);
        out.patterns_.push_back(std::move(pattern));
    }
    return out;
}

const Pattern* IgnoreFile::match(std::string_view relative, bool is_directory) const {
    const auto slash = relative.rfind('/');
    // Unanchored patterns see only the last name: for `src/build`, the glob `build` is matched
    // against `build`.
    const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    // Walking from the last line, the first hit is the line that decides. A negated line is
    // returned too, and the caller reads `negated`.
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
        if (it->dir_only && !is_directory) continue;
        if (glob_match(it->glob, it->anchored ? relative : name)) return &*it;
    }
    return nullptr;
}

}  // namespace tarnwick::snapshot::ignore
