/*
 * Holds the rules the project walk applies to names and contents: which path components are
 * skipped, which extensions are scanned, which one-word role a file gets, and which modules its
 * text imports. Name lists are compared after lower-casing, except the entry names. Import
 * extraction matches each line by its start or its quotes, without parsing the language, and keeps
 * each module once in order of first appearance.
 */
#include "insight/project_scan_rules.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/text.hpp"

namespace tarnwick::insight::project_scan {
namespace {

// A component is ignored only when its whole lower-cased text equals one of these, so "Build" is
// skipped but "builds" is not.
constexpr std::array<std::string_view, 23> kIgnoredNames = {
    "env",         ".git",        "venv",         "dist",         "docs",          ".venv",
    "build",       ".next",       ".idea",        "tests",        "target",        ".trash",
    ".vscode",     "library",     ".github",      ".sisyphus",    ".tarnwick",     "__pycache__",
    ".pnpm-store", ".mypy_cache", "node_modules", "cloudstorage", ".pytest_cache",
};

constexpr std::array<std::string_view, 13> kScannedExtensions = {
    "c", "h", "py", "js", "ts", "rs", "go", "cs", "jsx", "tsx", "cpp", "hpp", "java",
};

// Matched against the raw file name without lower-casing: "main.py" is an entry, "Main.py" is not.
constexpr std::array<std::string_view, 15> kEntryNames = {
    "index.js", "index.ts", "main.cpp", "mcp_server.py", "app.py",  "cli.py",     "app.js",     "server.py",
    "main.py",  "main.js",  "main.ts",  "main.rs",       "main.go", "Program.cs", "twk_cli.py",
};

// Matched as substrings, not words: a directory "src/guide" contains "ui", and "metadata" contains
// "data".
constexpr std::array<std::string_view, 5> kCoreWords = {"core", "engine", "patch", "anchor", "guard"};
constexpr std::array<std::string_view, 7> kUiWords = {"ui", "view", "views", "window", "dialog", "widget", "screen"};
constexpr std::array<std::string_view, 11> kServiceWords = {
    "service", "services", "api", "client", "server", "worker", "job", "task", "queue", "auth", "data",
};

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Non-ASCII text is first decoded with invalid bytes replaced, so the result is valid UTF-8 either
// way.
std::string lower(std::string_view text) {
    return is_ascii(text) ? base::ascii_lower(text) : base::unicode_lower(base::utf8_lossy(text));
}

// Lines without their ends; "\r\n" reads like "\n".
template <class F>
void for_each_line(std::string_view text, F&& f) {
    // A final line feed leaves no empty last line: "a\r\nb\n" gives "a" and "b", while "a\n\nb"
    // gives an empty line between them.
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
    }
}

// Repeats are dropped, so a module imported twice is listed once, at its first place.
class ImportList {
public:
    void add(std::string_view module) {
        if (seen_.emplace(module).second) list_.emplace_back(module);
    }
    std::vector<std::string> take() { return std::move(list_); }

private:
    std::unordered_set<std::string> seen_;
    std::vector<std::string> list_;
};

// The text between the first `quote` of the line and the next one, if both exist.
bool quoted(std::string_view line, char quote, std::string_view& inner) {
    const auto open = line.find(quote);
    if (open == line.npos) return false;
    const auto close = line.find(quote, open + 1);
    if (close == line.npos) return false;
    inner = line.substr(open + 1, close - open - 1);
    return true;
}

}  // namespace

bool is_ignored_component(std::string_view component) {
    // Every ignored name is 3 to 13 bytes of ASCII; lower-casing never shortens ASCII and
    // only non-ASCII text could change length, so longer ASCII names are out at once.
    if (is_ascii(component) && (component.size() < 3 || component.size() > 13)) return false;
    return one_of(lower(component), kIgnoredNames);
}

std::string scanned_extension(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    // A name whose only dot is its first byte, such as ".py", has no extension; "lib.tar.PY" gives
    // "py".
    if (dot == std::string_view::npos || dot == 0) return {};
    const std::string_view raw = file_name.substr(dot + 1);
    if (raw.empty() || !base::is_valid_utf8(raw)) return {};
    std::string ext = is_ascii(raw) ? base::ascii_lower(raw) : base::unicode_lower(raw);
    if (!one_of(ext, kScannedExtensions)) return {};
    return ext;
}

// Rules apply in order: an exact entry name, then the directory part checked for core, ui, then
// service words, then the whole path checked for ui, service, then core words. For
// "engine_view.py" at the root there is no directory, and "view" is tried before "engine", giving
// "ui".
std::string_view classify(std::string_view path, std::string_view file_name) {
    if (base::is_valid_utf8(file_name) && one_of(file_name, kEntryNames)) return "entry";
    const auto slash = path.rfind('/');
    if (slash != std::string_view::npos) {
        const std::string dir = lower(path.substr(0, slash));
        if (!dir.empty()) {
            if (contains_any(dir, kCoreWords)) return "core";
            if (contains_any(dir, kUiWords)) return "ui";
            if (contains_any(dir, kServiceWords)) return "service";
        }
    }
    const std::string whole = lower(path);
    if (contains_any(whole, kUiWords)) return "ui";
    if (contains_any(whole, kServiceWords)) return "service";
    if (contains_any(whole, kCoreWords)) return "core";
    return "other";
}

// Only these five extensions get their text read; every other scanned language keeps an empty
// import list.
bool extracts_imports(std::string_view extension) {
    return extension == "py" || extension == "js" || extension == "ts" || extension == "jsx" || extension == "tsx";
}

// Looks only at lines that, after leading spaces, start with "from " or "import ", and takes the
// first word after the keyword with trailing commas removed: "from a.b import c" gives "a.b".
std::vector<std::string> python_imports(std::string_view text) {
    ImportList imports;
    for_each_line(text, [&](std::string_view line) {
        line = base::trim_start_space(line);
        std::string_view rest;
        if (line.starts_with("from ")) {
            rest = line.substr(5);
        } else if (line.starts_with("import ")) {
            rest = line.substr(7);
        } else {
            return;
        }
        std::string_view module = base::first_word(rest);
        while (!module.empty() && module.back() == ',') module.remove_suffix(1);
        if (!module.empty()) imports.add(module);
    });
    return imports.take();
}

// A line counts when it starts, after leading spaces, with "import " or contains "require("
// anywhere; its module is the text in its first single quotes, else in its first double quotes,
// and `require('')` adds nothing.
std::vector<std::string> script_imports(std::string_view text) {
    ImportList imports;
    for_each_line(text, [&](std::string_view line) {
        std::string_view candidate;
        if (!quoted(line, '\'', candidate) && !quoted(line, '"', candidate)) return;
        if (candidate.empty()) return;
        if (base::trim_start_space(line).starts_with("import ") || line.find("require(") != line.npos) {
            imports.add(candidate);
        }
    });
    return imports.take();
}

std::vector<std::string> imports_for(std::string_view extension, std::string_view text) {
    if (extension == "py") return python_imports(text);
    if (extracts_imports(extension)) return script_imports(text);
    return {};
}

}  // namespace tarnwick::insight::project_scan
