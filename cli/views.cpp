/*
 * Turns diff and restore-preview records into aligned terminal lines with a summary, and converts
 * a listed checkpoint into the IPC response shape. print_changes and print_preview each build a
 * vector of Line entries, one per changed file, and hand it to print_lines. print_lines sorts by
 * path, optionally cuts the list short, sizes the kind and size columns to the widest remaining
 * entry and prints. Each caller then prints its own summary string. A Line only points at its
 * path, so the source records must outlive the print call.
 */
#include "cli/views.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "checkpoint/file_mode.hpp"

namespace tarnwick::cli::views {
namespace {

using format::Paint;

// One row before printing: the kind label and its colour, a size already formatted as text, the
// path, and an optional note printed dimmed.
struct Line {
    std::string_view kind;
    fmt::text_style style;
    std::string size;
    // Borrowed, not owned: it points into the diff or preview record and must stay valid until
    // print_lines returns.
    const std::string* path;
    std::string note;
};

// The sort is by path only and stable, so entries with equal paths keep the order they were pushed
// in. The default limit of SIZE_MAX keeps every line.
void print_lines(const Context& ctx, std::vector<Line>& lines, std::size_t limit = SIZE_MAX) {
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return *a.path < *b.path; });
    std::size_t kind_width = 0, size_width = 0;
    // The number of lines cut off by limit. For example, 12 lines with limit 10 gives hidden = 2
    // and keeps the first 10 by path. Widths are measured after the cut, so hidden lines never
    // widen the columns.
    const std::size_t hidden = lines.size() > limit ? lines.size() - limit : 0;
    lines.resize(lines.size() - hidden);
    for (const auto& line : lines) {
        kind_width = std::max(kind_width, line.kind.size());
        size_width = std::max(size_width, line.size.size());
    }
    for (const auto& line : lines) {
        // The kind is padded to its width before painting, so colour codes do not disturb
        // alignment. The size is right-aligned, and the note gets its two-space gap only when it
        // is present.
        fmt::print("  {}  {:>{}}  {}{}\n", ctx.paint(fmt::format("{:<{}}", line.kind, kind_width), line.style),
                   line.size, size_width, format::display(*line.path),
                   line.note.empty() ? std::string() : "  " + ctx.paint(line.note, Paint::dim()));
    }
    if (hidden > 0) fmt::print("  ... and {} more\n", format::count(hidden));
}

// Negative sizes print as 0; any other value passes through unchanged.
std::uint64_t clamp_size(std::int64_t size) { return size < 0 ? 0 : static_cast<std::uint64_t>(size); }

// "mode 644 -> 755" when both sides are known, else nothing.
std::string mode_note(const std::optional<std::int64_t>& before, const std::optional<std::int64_t>& after) {
    if (!before || !after) return {};
    return fmt::format("mode {} -> {}", checkpoint::file_mode::text(*before), checkpoint::file_mode::text(*after));
}

// Notes joined by ", ", the empty ones left out.
std::string joined_notes(std::string a, const std::string& b) {
    // With a empty, b is returned as is, even when b is also empty.
    if (a.empty()) return b;
    if (!b.empty()) a.append(", ").append(b);
    return a;
}

}  // namespace

std::string change_summary(const checkpoint::diff::DiffSummary& s) {
    return fmt::format("{} added, {} modified, {} deleted, {} unchanged; net {}", format::count(s.added_count),
                       format::count(s.modified_count), format::count(s.deleted_count),
                       format::count(s.unchanged_count), format::signed_size(s.net_size_bytes));
}

void print_changes(const Context& ctx, const checkpoint::diff::DiffResult& diff) {
    std::vector<Line> lines;
    lines.reserve(diff.added.size() + diff.modified.size() + diff.deleted.size());
    for (const auto& f : diff.added) {
        // The added file's whole size goes through signed_size, so the row reads as growth.
        lines.push_back({"added", Paint::added(), format::signed_size(f.size), &f.relative_path, {}});
    }
    for (const auto& f : diff.modified) {
        const std::string mode = mode_note(f.before_mode, f.after_mode);
        // A change of the executable bit alone says only that.
        const bool mode_only = !mode.empty() && !f.content_changed;
        // The size column is after minus before, passed to signed_size. For example, 100 then 250
        // bytes gives 150. When only the mode differs, the before/after size note is dropped and
        // the mode change stands alone.
        lines.push_back({"modified", Paint::modified(), format::signed_size(f.after_size - f.before_size),
                         &f.relative_path,
                         joined_notes(mode_only ? std::string()
                                                : fmt::format("({} -> {})", format::size(clamp_size(f.before_size)),
                                                              format::size(clamp_size(f.after_size))),
                                      mode)});
    }
    for (const auto& f : diff.deleted) {
        // Negated so that a deleted file reads as shrinkage.
        lines.push_back({"deleted", Paint::removed(), format::signed_size(-f.size), &f.relative_path, {}});
    }
    print_lines(ctx, lines);
    fmt::print("{}\n", change_summary(diff.summary));
}

// Adds the three counts that write or delete anything; unchanged files are left out.
std::uint64_t preview_changes(const restore::preview::PreviewSummary& s) {
    return s.replace_count + s.restore_missing_count + s.delete_count;
}

std::string preview_summary(const restore::preview::PreviewSummary& s) {
    return fmt::format("{} to replace, {} to bring back, {} to delete, {} unchanged", format::count(s.replace_count),
                       format::count(s.restore_missing_count), format::count(s.delete_count),
                       format::count(s.unchanged_count));
}

void print_preview(const Context& ctx, const restore::preview::RestorePreview& preview, std::size_t limit) {
    using restore::preview::FileStatus;
    std::vector<Line> lines;
    for (const auto& f : preview.selected_files) {
        // A missing backup size counts as 0 and a negative one as 0. The current size is only
        // defaulted, not clamped.
        const std::string backup = format::size(clamp_size(f.backup_size.value_or(0)));
        const std::string current = format::size(f.current_size.value_or(0));
        switch (f.status) {
            // Unchanged files get no line but are still counted in the summary.
            case FileStatus::unchanged: break;
            case FileStatus::will_replace:
                lines.push_back({"replace", Paint::modified(), backup, &f.relative_path,
                                 joined_notes("(now " + current + ")", mode_note(f.current_mode, f.backup_mode))});
                break;
            case FileStatus::will_restore_missing:
                lines.push_back({"restore", Paint::added(), backup, &f.relative_path, "(missing now)"});
                break;
            case FileStatus::will_delete:
                // The size shown is the current one, since the file has no copy in the checkpoint.
                lines.push_back({"delete", Paint::removed(), current, &f.relative_path, "(not in the checkpoint)"});
                break;
        }
    }
    print_lines(ctx, lines, limit);
    fmt::print("{}\n", preview_summary(preview.summary));
}

// Takes c by rvalue: its strings and file paths are handed over with std::move, so c should not be
// read afterwards. Counts, sizes and pinned are passed by value.
ipc::ResponseCheckpoint response_checkpoint(checkpoint::ListedCheckpoint&& c) {
    std::vector<ipc::ResponseFile> files;
    files.reserve(c.files.size());
    // Each response file keeps only the relative path and size.
    for (auto& f : c.files) files.push_back(ipc::ResponseFile{std::move(f.relative_path), f.size});
    return ipc::ResponseCheckpoint{std::move(c.checkpoint_id),
                                   std::move(c.created_at),
                                   std::move(c.message),
                                   c.file_count,
                                   c.total_size_bytes,
                                   c.pinned,
                                   std::move(c.trigger),
                                   std::move(c.git_commit_message),
                                   std::move(files)};
}

}  // namespace tarnwick::cli::views
