/*
 * Builds the unified diff of two texts with libgit2's buffer comparison and rewrites its hunks as
 * text. For a terminal the text is painted and made displayable, while the caller keeps the added
 * and removed line counts. The library is started once per process before any diff. Every library
 * failure becomes a Result error that carries libgit2's last message.
 */
#include "cli/patch.hpp"

#include <memory>
#include <mutex>

#include <git2.h>

namespace tarnwick::cli::patch {
namespace {

void start_library() {
    static std::once_flag once;
    // call_once makes concurrent first calls start the library exactly once.
    std::call_once(once, [] { git_libgit2_init(); });
}

std::string library_error(std::string_view what) {
    const git_error* e = git_error_last();
    // When libgit2 has recorded no error, or the record has no text, "unknown error" takes its
    // place.
    return std::string(what) + ": " + (e != nullptr && e->message != nullptr ? e->message : "unknown error");
}

// One line of a file, its newline left off, as it may be shown: tabs kept, every other
// character display() would escape escaped.
std::string shown(std::string_view line, bool for_terminal) {
    // Without a terminal the bytes pass through unchanged, so the patch still applies.
    if (!for_terminal) return std::string(line);
    std::string out;
    // The line is split at each tab, each piece is escaped and the tab goes back raw: "a\tb"
    // becomes display("a") + '\t' + display("b").
    for (;;) {
        const auto tab = line.find('\t');
        out += format::display(line.substr(0, tab));
        if (tab == std::string_view::npos) return out;
        out += '\t';
        line.remove_prefix(tab + 1);
    }
}

// Deleter for unique_ptr, so every early return below frees the patch.
struct PatchFree {
    void operator()(git_patch* p) const { git_patch_free(p); }
};

}  // namespace

// A single NUL byte anywhere is enough; an empty string is not binary.
bool is_binary(std::string_view content) { return content.find('\0') != std::string_view::npos; }

Result<Hunks> unified(std::string_view before, std::string_view after, const format::Paint& paint, bool for_terminal) {
    start_library();
    git_diff_options options;
    if (git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION) != 0) return fail(library_error("diff options"));
    options.context_lines = kContextLines;
    options.interhunk_lines = 0;
    // Binary content never reaches here; a stray high byte must not turn text into "binary".
    options.flags |= GIT_DIFF_FORCE_TEXT;
    git_patch* raw = nullptr;
    if (git_patch_from_buffers(&raw, before.data(), before.size(), nullptr, after.data(), after.size(), nullptr,
                               &options) != 0) {
        return fail(library_error("cannot compare the two versions"));
    }
    // Ownership is taken only after success, because on failure there is no patch to free.
    const std::unique_ptr<git_patch, PatchFree> patch(raw);
    Hunks out;
    const std::size_t hunks = git_patch_num_hunks(patch.get());
    for (std::size_t h = 0; h < hunks; ++h) {
        const git_diff_hunk* hunk = nullptr;
        std::size_t lines = 0;
        if (git_patch_get_hunk(&hunk, &lines, patch.get(), h) != 0) return fail(library_error("cannot read a hunk"));
        std::string_view header(hunk->header, hunk->header_len);
        while (!header.empty() && (header.back() == '\n' || header.back() == '\r')) header.remove_suffix(1);
        out.text += paint(shown(header, for_terminal), fmt::fg(fmt::terminal_color::cyan)) + "\n";
        for (std::size_t i = 0; i < lines; ++i) {
            const git_diff_line* line = nullptr;
            if (git_patch_get_line_in_hunk(&line, patch.get(), h, i) != 0)
                return fail(library_error("cannot read a line"));
            std::string_view content(line->content, line->content_len);
            switch (line->origin) {
                // These origins are markers, not content: the standard marker line is written and
                // nothing is counted.
                case GIT_DIFF_LINE_CONTEXT_EOFNL:
                case GIT_DIFF_LINE_ADD_EOFNL:
                case GIT_DIFF_LINE_DEL_EOFNL: out.text += "\\ No newline at end of file\n"; continue;
                default: break;
            }
            const bool newline = !content.empty() && content.back() == '\n';
            if (newline) content.remove_suffix(1);
            // The origin character (' ', '+' or '-' for these lines) is the line's prefix.
            std::string text(1, line->origin);
            text += shown(content, for_terminal);
            if (line->origin == GIT_DIFF_LINE_ADDITION) {
                ++out.added;
                out.text += paint(text, format::Paint::added());
            } else if (line->origin == GIT_DIFF_LINE_DELETION) {
                ++out.deleted;
                out.text += paint(text, format::Paint::removed());
            } else {
                out.text += text;
            }
            out.text += '\n';
        }
    }
    return out;
}

}  // namespace tarnwick::cli::patch
