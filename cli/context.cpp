/*
 * Builds the Context every command runs with and checks the arguments that name things in the
 * project. make_context sets the output choices from the global options and the detected terminal.
 * When a root is needed, it reads the working directory and then takes either the canonical -C
 * directory or the nearest ancestor holding .tarnwick/. project_path resolves a path argument
 * against that root and cwd.
 */
#include "cli/context.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"

namespace tarnwick::cli {
namespace {

Result<fs::path> working_directory() {
    // The buffer starts at 4096 bytes and doubles (8192, 16384, …) for as long as getcwd reports
    // ERANGE.
    std::string buffer(4096, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return fs::path(buffer.c_str());
        if (errno != ERANGE) return fail("cannot read the working directory: " + base::last_os_error());
        buffer.resize(buffer.size() * 2);
    }
}

// The search stops at the filesystem root, where the path has no relative part. It then falls back
// to the starting directory.
fs::path search_upward(const fs::path& start) {
    for (fs::path dir = start;; dir = dir.parent_path()) {
        const auto st = base::stat_follow(dir / ".tarnwick");
        if (st && S_ISDIR(st->st_mode)) return dir;
        if (!dir.has_relative_path()) return start;
    }
}

// `path` lexically inside `root` (both absolute and normal): the relative part, or none.
std::optional<fs::path> inside(const fs::path& path, const fs::path& root) {
    if (!base::path_starts_with(path, root)) return std::nullopt;
    fs::path relative = path.lexically_relative(root);
    // The root itself yields none, the same as a path outside it.
    if (relative.empty() || relative == ".") return std::nullopt;
    return relative;
}

}  // namespace

std::string Context::root_text() const { return format::display(base::path_text(root)); }

std::string Context::command(std::string_view arguments) const {
    // Without -C the root was found from the working directory, so the bare command repeats it
    // from there.
    if (!root_given) return fmt::format("tarnwick {}", arguments);
    return fmt::format("tarnwick -C {} {}", format::shell_word(root.native()), arguments);
}

Result<Context> make_context(const GlobalOptions& options, bool needs_root) {
    Context ctx;
    ctx.json = options.json;
    ctx.quiet = options.quiet;
    ctx.terminal = Terminal::detect();
    ctx.paint = format::Paint(!options.json && ctx.terminal.colour_allowed(options.no_color));
    if (!needs_root) return ctx;

    auto cwd = working_directory();
    if (!cwd) return fail(cwd.error());
    ctx.cwd = std::move(*cwd);
    if (options.root.empty()) {
        ctx.root = search_upward(ctx.cwd);
        return ctx;
    }
    auto root = base::canonicalize(options.root);
    if (!root) return fail(fmt::format("root {}: {}", format::display(options.root), root.error()));
    const auto st = base::stat_follow(*root);
    // A path that canonicalizes but is not a directory is reported as ENOTDIR.
    if (!st || !S_ISDIR(st->st_mode)) {
        return fail(fmt::format("root {}: {}", format::display(options.root), base::os_error_text(ENOTDIR)));
    }
    ctx.root = std::move(*root);
    ctx.root_given = true;
    return ctx;
}

Status check_id(std::string_view id) {
    const auto malformed = [&] { return fail(fmt::format("malformed checkpoint id: \"{}\"", format::display(id))); };
    // Length is checked in bytes, so 256 multi-byte characters can exceed it.
    if (id.empty() || id.size() > 256 || !base::is_valid_utf8(id) || base::contains_space(id)) return malformed();
    for (const char c : id) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\') return malformed();
    }
    return {};
}

Result<std::string> project_path(const Context& ctx, std::string_view argument) {
    const auto outside = [&] {
        return fail(fmt::format("path is outside the project root {}: {}", ctx.root_text(), format::display(argument)));
    };
    if (argument.empty() || argument.find('\0') != std::string_view::npos) return outside();
    const fs::path given(argument);
    // lexically_normal folds ".." before the inside test: with cwd /p/src, "../a" becomes /p/a,
    // and relative to root /p that is "a".
    const fs::path absolute =
        (given.is_absolute() ? given : (ctx.root_given ? ctx.root : ctx.cwd) / given).lexically_normal();
    auto relative = inside(absolute, ctx.root);
    if (!relative) {
        // The argument may reach the root through a link (an absolute path spelled via a
        // linked folder): compare once more with the links that exist resolved.
        std::error_code ec;
        // weakly_canonical resolves the links that exist and keeps the rest of the path as
        // written. On error, the lexical result stands.
        const fs::path resolved = fs::weakly_canonical(absolute, ec);
        if (!ec) relative = inside(resolved.lexically_normal(), ctx.root);
    }
    if (!relative) return outside();
    std::string text = relative->generic_string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text.ends_with("/.")) text.resize(text.size() - 2);
    // Anything that still names the root or climbs out of it is rejected, even after the
    // link-resolving retry.
    if (text.empty() || text == "." || text.starts_with("../") || text == "..") return outside();
    // Only valid UTF-8 is normalized to NFC. Other byte sequences are returned unchanged.
    return base::is_valid_utf8(text) ? base::nfc(text) : text;
}

}  // namespace tarnwick::cli
