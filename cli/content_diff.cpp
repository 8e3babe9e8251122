/*
 * Turns a checkpoint comparison (a DiffResult) into git-style stat and patch text. A caller builds
 * each side with checkpoint_side or tree_side, may narrow their file maps with keep_only, and then
 * calls print. print walks the changed paths in sorted order, finds each path's row on both sides,
 * and asks compare_entry to load the two versions through version and classify them as text,
 * binary, too large or mode only. When both stat and patch are asked for, each entry is loaded and
 * compared twice, once per pass.
 */
#include "cli/content_diff.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "checkpoint/file_mode.hpp"
#include "cli/patch.hpp"
#include "restore/stored_content.hpp"
#include "snapshot/snapshot.hpp"

namespace tarnwick::cli::content_diff {
namespace {

namespace diff = checkpoint::diff;
namespace file_mode = checkpoint::file_mode;
using format::Paint;

enum class Kind { added, modified, deleted };

struct Entry {
    std::string path;
    Kind kind;
    // Only modified entries take this flag from the diff, so added and deleted entries always have
    // their content compared.
    bool content_changed = true;
};

std::vector<Entry> entries_of(const diff::DiffResult& changes) {
    std::vector<Entry> out;
    for (const auto& f : changes.added) out.push_back({f.relative_path, Kind::added});
    for (const auto& f : changes.modified) out.push_back({f.relative_path, Kind::modified, f.content_changed});
    for (const auto& f : changes.deleted) out.push_back({f.relative_path, Kind::deleted});
    // The three lists are merged into one byte-wise path order, so kinds interleave: a deleted "a"
    // prints before an added "b".
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    return out;
}

// One version of a file: its bytes, or nothing when it is past the limit.
Result<std::optional<std::string>> version(const fs::path& root, base::sqlite::Connection& db, const Side& side,
                                           const diff::StoredFile& file) {
    // A checkpoint side reads the stored object whole, with the show limit passed through to the
    // reader.
    if (side.checkpoint_id) {
        return restore::stored_content::read_whole(root, db, *side.checkpoint_id, side.object_store, file, kShowLimit);
    }
    // A working-tree side finds the file on disk through the map tree_side filled.
    const auto found = side.tree_paths.find(file.relative_path);
    if (found == side.tree_paths.end()) return fail("no such file in the working tree: " + file.relative_path);
    auto fd = base::open_read(found->second);
    if (!fd) return fail(fmt::format("{}: {}", file.relative_path, fd.error()));
    std::string content;
    std::string buffer(1 << 16, '\0');
    for (;;) {
        auto n = base::read_some(fd->get(), reinterpret_cast<unsigned char*>(buffer.data()), buffer.size());
        if (!n) return fail(fmt::format("{}: {}", file.relative_path, n.error()));
        if (*n == 0) break;
        content.append(buffer.data(), *n);
        // The read stops once the total passes the limit, so at most the limit plus one 64 KiB
        // buffer is held. A file of exactly kShowLimit bytes is still returned. An empty optional
        // means too large, not an error.
        if (content.size() > kShowLimit) return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(content));
}

// A missing row or a negative size counts as 0 bytes.
std::uint64_t size_of(const diff::StoredFile* file) {
    return file == nullptr || file->size < 0 ? 0 : static_cast<std::uint64_t>(file->size);
}

// A missing row or a row without a mode is shown as a regular file. The "100" prefix is cut off
// again with substr(3) in the stat line.
std::string git_mode(const diff::StoredFile* file) {
    return "100" +
           file_mode::text(file != nullptr ? file->file_mode.value_or(file_mode::kRegular) : file_mode::kRegular);
}

// What one entry comes to.
struct Compared {
    enum class How { text, binary, too_large, mode_only } how = How::text;
    patch::Hunks hunks;
};

Result<Compared> compare_entry(const Context& ctx, base::sqlite::Connection& db, const Side& from, const Side& to,
                               const Entry& e, const diff::StoredFile* before, const diff::StoredFile* after,
                               bool want_text, bool for_terminal) {
    Compared out;
    // When the diff says only the mode changed, no content is read at all.
    if (!e.content_changed) {
        out.how = Compared::How::mode_only;
        return out;
    }
    // Both versions start as empty text, so a side without a row (before for an added file) is
    // compared as an empty file, and every line counts as added or removed.
    std::optional<std::string> old_text(std::string{}), new_text(std::string{});
    if (before != nullptr) {
        auto v = version(ctx.root, db, from, *before);
        if (!v) return fail(v.error());
        old_text = std::move(*v);
    }
    if (after != nullptr) {
        auto v = version(ctx.root, db, to, *after);
        if (!v) return fail(v.error());
        new_text = std::move(*v);
    }
    // The size check comes before the binary check, so a large binary file is reported as too
    // large.
    if (!old_text || !new_text) {
        out.how = Compared::How::too_large;
        return out;
    }
    if (patch::is_binary(*old_text) || patch::is_binary(*new_text)) {
        out.how = Compared::How::binary;
        return out;
    }
    // The stat pass sends want_text false, so its hunks are built without colour. Only the counts
    // are used there.
    auto hunks = patch::unified(*old_text, *new_text, want_text ? ctx.paint : Paint(false), for_terminal);
    if (!hunks) return fail(fmt::format("{}: {}", e.path, hunks.error()));
    out.hunks = std::move(*hunks);
    return out;
}

std::string sizes(const Entry& e, const diff::StoredFile* before, const diff::StoredFile* after) {
    if (e.kind == Kind::added) return format::size(size_of(after));
    if (e.kind == Kind::deleted) return format::size(size_of(before));
    return format::size(size_of(before)) + " -> " + format::size(size_of(after));
}

const char* verb(Kind kind) { return kind == Kind::added ? "added" : kind == Kind::deleted ? "deleted" : "differs"; }

}  // namespace

// object_store is derived from the engine version that wrote the checkpoint, and version passes it
// on to the stored-content reader.
Result<Side> checkpoint_side(base::sqlite::Connection& db, const std::string& checkpoint_id) {
    Side side;
    side.checkpoint_id = checkpoint_id;
    auto files = diff::load_checkpoint_files(db, checkpoint_id);
    if (!files) return fail(files.error());
    side.files = std::move(*files);
    auto version = diff::checkpoint_engine_version(db, checkpoint_id);
    if (!version) return fail(version.error());
    side.object_store = diff::is_object_store(*version);
    return side;
}

// checkpoint_id stays empty, which marks this side as the working tree for version. Each snapshot
// entry becomes a StoredFile with its hash, size and mode, and its path on disk goes into
// tree_paths.
Result<Side> tree_side(const fs::path& root, base::Progress* progress) {
    auto snap = snapshot::take(root, snapshot::TakeOptions{.stat_cache = true, .progress = progress});
    if (!snap) return fail(snap.error());
    Side side;
    for (std::size_t i = 0; i < snap->size(); ++i) {
        std::string path(snap->relative_path(i));
        side.files[path] = diff::StoredFile{path, snap->hash_hex(i), static_cast<std::int64_t>(snap->file_size(i)),
                                            "",   std::nullopt,      file_mode::of_st_mode(snap->mode(i))};
        side.tree_paths[path] = snap->path(i);
    }
    return side;
}

void keep_only(diff::StoredFiles& files, const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    std::erase_if(files, [&](const auto& item) {
        return std::none_of(paths.begin(), paths.end(), [&](const std::string& p) {
            // A prefix only counts at a '/' boundary: "src" keeps "src" and "src/a.c" but drops
            // "srcx/a.c".
            return item.first == p ||
                   (item.first.size() > p.size() && item.first.starts_with(p) && item.first[p.size()] == '/');
        });
    });
}

Status print(const Context& ctx, base::sqlite::Connection& db, const Side& from, const Side& to,
             const diff::DiffResult& changes, const Options& options, PagedOutput& out) {
    // Whether stdout is a terminal decides both the escaping of paths through format::display and
    // the terminal flag passed to patch::unified.
    const bool for_terminal = ctx.terminal.stdout_tty;
    const auto entries = entries_of(changes);
    // The row is a pointer into the side's map, and nullptr when the path is absent on that side,
    // such as the before row of an added file.
    const auto row = [](const Side& side, const std::string& path) -> const diff::StoredFile* {
        const auto it = side.files.find(path);
        return it == side.files.end() ? nullptr : &it->second;
    };
    const auto shown_path = [&](const std::string& path) { return for_terminal ? format::display(path) : path; };

    if (options.stat) {
        std::size_t width = 0;
        // The column width is measured on the displayed, possibly escaped, path so the bars line
        // up.
        for (const auto& e : entries) width = std::max(width, shown_path(e.path).size());
        std::uint64_t added = 0, deleted = 0;
        for (const auto& e : entries) {
            const auto* before = row(from, e.path);
            const auto* after = row(to, e.path);
            auto compared = compare_entry(ctx, db, from, to, e, before, after, false, for_terminal);
            if (!compared) return fail(compared.error());
            std::string detail;
            switch (compared->how) {
                case Compared::How::binary: detail = "Bin " + sizes(e, before, after); break;
                case Compared::How::too_large: detail = "too large to show, " + sizes(e, before, after); break;
                case Compared::How::mode_only:
                    detail = "mode " + git_mode(before).substr(3) + " -> " + git_mode(after).substr(3);
                    break;
                case Compared::How::text: {
                    const auto& h = compared->hunks;
                    // The insertion and deletion totals in the summary come only from text
                    // entries. Binary, too-large and mode-only files add nothing to them.
                    added += h.added;
                    deleted += h.deleted;
                    const std::uint64_t total = h.added + h.deleted;
                    // Bars longer than 50 marks are scaled down, each side keeping its share.
                    const std::uint64_t scale = std::max<std::uint64_t>(1, (total + 49) / 50);
                    detail = fmt::format(
                        "{} {}{}", total, ctx.paint(std::string((h.added + scale - 1) / scale, '+'), Paint::added()),
                        ctx.paint(std::string((h.deleted + scale - 1) / scale, '-'), Paint::removed()));
                    break;
                }
            }
            out.write(fmt::format(" {:<{}} | {}\n", shown_path(e.path), width, detail));
        }
        out.write(fmt::format(" {} changed, {}, {}\n", format::plural(entries.size(), "file", "files"),
                              format::plural(added, "insertion(+)", "insertions(+)"),
                              format::plural(deleted, "deletion(-)", "deletions(-)")));
        // A blank line separates the summary from the patch only when both are printed and there
        // is at least one entry.
        if (options.patch && !entries.empty()) out.write("\n");
    }
    if (!options.patch) return {};

    for (const auto& e : entries) {
        const auto* before = row(from, e.path);
        const auto* after = row(to, e.path);
        const std::string p = shown_path(e.path);
        // Both names are the same path because the comparison carries no renames.
        std::string head = fmt::format("diff --git a/{} b/{}\n", p, p);
        if (e.kind == Kind::added) head += "new file mode " + git_mode(after) + "\n";
        if (e.kind == Kind::deleted) head += "deleted file mode " + git_mode(before) + "\n";
        // Mode lines appear only for modified files that have rows on both sides with differing
        // modes.
        if (e.kind == Kind::modified && before != nullptr && after != nullptr &&
            file_mode::changed(before->file_mode, after->file_mode)) {
            head += "old mode " + git_mode(before) + "\nnew mode " + git_mode(after) + "\n";
        }
        auto compared = compare_entry(ctx, db, from, to, e, before, after, true, for_terminal);
        if (!compared) return fail(compared.error());
        std::string body;
        switch (compared->how) {
            case Compared::How::mode_only: break;
            case Compared::How::binary:
                body = fmt::format("Binary file {} {}, {}\n", p, verb(e.kind), sizes(e, before, after));
                break;
            case Compared::How::too_large:
                body = fmt::format("File {} is too large to show ({}; the limit is {})\n", p, sizes(e, before, after),
                                   format::size(kShowLimit));
                break;
            case Compared::How::text:
                // Text that yields no hunks gets no ---/+++ lines, only the header.
                if (compared->hunks.text.empty()) break;
                head += (e.kind == Kind::added ? std::string("--- /dev/null") : "--- a/" + p) + "\n";
                head += (e.kind == Kind::deleted ? std::string("+++ /dev/null") : "+++ b/" + p) + "\n";
                body = std::move(compared->hunks.text);
                break;
        }
        std::string painted;
        std::size_t start = 0;
        // Each header line is painted on its own so colour codes never span a newline. head always
        // ends in '\n', so find never returns npos here.
        while (start < head.size()) {
            const auto end = head.find('\n', start);
            painted += ctx.paint(head.substr(start, end - start), Paint::strong()) + "\n";
            start = end + 1;
        }
        out.write(painted);
        out.write(body);
    }
    return {};
}

}  // namespace tarnwick::cli::content_diff
