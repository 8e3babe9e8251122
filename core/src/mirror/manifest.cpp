/*
 * Moves checkpoint manifests between the store's SQLite rows, a line-oriented text form and zstd
 * frames. load_manifest builds a Manifest from the checkpoints and checkpoint_files tables;
 * encode_manifest writes it as a header line, key/value lines ending with a files count, one line
 * per file and a closing "end"; decode_manifest parses that text back and checks the required
 * fields, the checkpoint id, every file's hashes and path, and the stated file count. compress and
 * decompress wrap the text in a zstd frame, with decompression bounded by a caller-given size
 * limit.
 */
#include "mirror/manifest.hpp"

#include <zstd.h>

#include <charconv>
#include <memory>

#include "store/store.hpp"

namespace tarnwick::mirror {
namespace {

// Values stand on one line each: a backslash, a line feed and a carriage return are
// written as two characters, so any path or message fits.
void append_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
}

// Inverse of append_escaped: "x\ny" written as x, backslash, n, y comes back with a real line
// feed. A trailing lone backslash or any other escape such as "\t" fails.
Result<std::string> unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return fail("manifest value ends in a lone backslash");
        switch (text[i]) {
            case '\\': out += '\\'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            default: return fail("manifest value holds an unknown escape");
        }
    }
    return out;
}

// Writes "key value" and a line feed; the key is not escaped, and an empty value still leaves the
// blank, as "key " plus the line feed.
void field(std::string& out, std::string_view key, std::string_view value) {
    out.append(key).push_back(' ');
    append_escaped(out, value);
    out.push_back('\n');
}

// An absent value writes no line, so decoding leaves it empty; a present empty string is written
// as "key " and decodes back as present and empty.
void optional_field(std::string& out, std::string_view key, const std::optional<std::string>& value) {
    if (value) field(out, key, *value);
}

// Accepts only plain decimal digits that fit in 64 bits: empty text, a sign, trailing characters
// as in "12a", or overflow all fail.
Result<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return fail("manifest number is malformed: " + std::string(text));
    }
    return value;
}

// A project-relative path that stays inside the project: no empty, "." or ".." component
// and no leading "/".
bool safe_relative_path(std::string_view path) {
    // Besides the listed components, a NUL byte is rejected. Examples: "a/b" passes, while "a//b",
    // "a/", "./a" and "a/../b" fail.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Requires exactly 64 characters and the store's own hash validation.
bool valid_hash(std::string_view hash) { return hash.size() == 64 && store::validate_hash(hash).has_value(); }

// Splits off the text before the next blank.
std::string_view take_word(std::string_view& line) {
    // Example: "12 ab" returns "12" and leaves "ab"; with no blank the whole rest is returned and
    // line is emptied. Two blanks in a row give an empty word.
    const std::size_t blank = line.find(' ');
    const std::string_view word = line.substr(0, blank);
    line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    return word;
}

// A file line reads "mode size hash object path", e.g. "- 12 H = docs/read me.md" with H a
// 64-character hash. "-" means no mode and "=" means the object hash equals the hash. The path is
// everything after the fourth blank, so it may hold blanks.
Result<ManifestFile> decode_file(std::string_view line) {
    ManifestFile file;
    const std::string_view mode = take_word(line);
    if (mode != "-") {
        auto m = number(mode);
        if (!m) return fail(m.error());
        file.file_mode = static_cast<std::int64_t>(*m);
    }
    auto size = number(take_word(line));
    if (!size) return fail(size.error());
    file.size = *size;
    file.hash = std::string(take_word(line));
    const std::string_view object = take_word(line);
    file.object_hash = object == "=" ? file.hash : std::string(object);
    if (!valid_hash(file.hash) || !valid_hash(file.object_hash)) return fail("manifest names a malformed hash");
    auto path = unescape(line);
    if (!path) return fail(path.error());
    if (!safe_relative_path(*path)) return fail("manifest names a path outside the project: " + *path);
    file.relative_path = std::move(*path);
    return file;
}

}  // namespace

// Accepts 1 to 256 bytes other than "." and "..", with no space, control character, DEL, '/' or
// '\\'; bytes of 0x80 and above pass, so UTF-8 ids are allowed.
bool safe_checkpoint_id(std::string_view id) {
    if (id.empty() || id.size() > 256 || id == "." || id == "..") return false;
    for (const char c : id) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u == 0x7f || c == '/' || c == '\\') return false;
    }
    return true;
}

// The files line must be the last field written, because decoding stops reading fields at it and
// treats every following line up to "end" as a file line.
std::string encode_manifest(const Manifest& m) {
    std::string out;
    out.reserve(256 + m.files.size() * 120);
    out.append(kManifestHeader).push_back('\n');
    field(out, "checkpoint_id", m.checkpoint_id);
    field(out, "created_at", m.created_at);
    field(out, "message", m.message);
    field(out, "pinned", m.pinned ? "1" : "0");
    field(out, "trigger", m.trigger);
    optional_field(out, "parent_checkpoint_id", m.parent_checkpoint_id);
    optional_field(out, "git_commit_sha", m.git_commit_sha);
    optional_field(out, "git_commit_message", m.git_commit_message);
    field(out, "files", std::to_string(m.files.size()));
    for (const auto& f : m.files) {
        // Same shorthand as decode_file reads: "-" for no mode, "=" when the object hash equals
        // the hash.
        out.append(f.file_mode ? std::to_string(*f.file_mode) : "-").push_back(' ');
        out.append(std::to_string(f.size)).push_back(' ');
        out.append(f.hash).push_back(' ');
        out.append(f.object_hash == f.hash ? "=" : f.object_hash).push_back(' ');
        append_escaped(out, f.relative_path);
        out.push_back('\n');
    }
    out.append("end\n");
    return out;
}

// Every line must end in a line feed, so text missing its final one is "cut off"; empty text has
// no lines and fails the header check.
Result<Manifest> decode_manifest(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) return fail("manifest is cut off");
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (lines.empty() || lines.front() != kManifestHeader) return fail("not a checkpoint manifest of a known version");
    if (lines.back() != "end") return fail("manifest is cut off");
    Manifest m;
    std::optional<std::uint64_t> file_count;
    std::size_t i = 1;
    bool seen_id = false, seen_created = false, seen_message = false;
    // Reads key/value lines until the files line or only "end" is left; i then points at the first
    // file line. A repeated key keeps its last value, and pinned is true only for "1".
    for (; i + 1 < lines.size() && !file_count; ++i) {
        std::string_view line = lines[i];
        const std::string_view key = take_word(line);
        auto value = unescape(line);
        if (!value) return fail(value.error());
        if (key == "checkpoint_id") {
            m.checkpoint_id = std::move(*value);
            seen_id = true;
        } else if (key == "created_at") {
            m.created_at = std::move(*value);
            seen_created = true;
        } else if (key == "message") {
            m.message = std::move(*value);
            seen_message = true;
        } else if (key == "pinned") {
            m.pinned = *value == "1";
        } else if (key == "trigger") {
            m.trigger = std::move(*value);
        } else if (key == "parent_checkpoint_id") {
            m.parent_checkpoint_id = std::move(*value);
        } else if (key == "git_commit_sha") {
            m.git_commit_sha = std::move(*value);
        } else if (key == "git_commit_message") {
            m.git_commit_message = std::move(*value);
        } else if (key == "files") {
            auto n = number(*value);
            if (!n) return fail(n.error());
            file_count = *n;
        }
        // Keys a later version adds are passed over.
    }
    // checkpoint_id, created_at, message and files must each appear; pinned, trigger and the
    // optional keys may be missing.
    if (!seen_id || !seen_created || !seen_message || !file_count) return fail("manifest lacks a required field");
    if (!safe_checkpoint_id(m.checkpoint_id)) return fail("manifest names a malformed checkpoint id");
    // Example: header, checkpoint_id, created_at, message, "files 2", two file lines and "end" are
    // 8 lines with i at 5, and 8 - 1 - 5 = 2 matches.
    if (lines.size() - 1 - i != *file_count) return fail("manifest holds a different number of files than it says");
    m.files.reserve(*file_count);
    for (; i + 1 < lines.size(); ++i) {
        auto file = decode_file(lines[i]);
        if (!file) return fail(file.error());
        m.files.push_back(std::move(*file));
    }
    return m;
}

// The output is sized to ZSTD_compressBound so single-shot compression always has room, then
// shrunk to the bytes actually written.
Result<std::string> compress(std::string_view plain) {
    std::string out(ZSTD_compressBound(plain.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), ZSTD_CLEVEL_DEFAULT);
    if (ZSTD_isError(n)) return fail(std::string("zstd: ") + ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

// Streams through one chunk of ZSTD_DStreamOutSize bytes and fails as soon as the output passes
// limit, so a small frame that expands hugely is stopped after one chunk too many. last starts
// nonzero so that empty input still reaches the flush loop and fails there as cut off.
Result<std::string> decompress(std::string_view frame, std::uint64_t limit) {
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!ctx) return fail("zstd: out of memory");
    std::string out;
    std::string chunk(ZSTD_DStreamOutSize(), '\0');
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    std::size_t last = 1;
    while (in.pos < in.size) {
        ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
        last = ZSTD_decompressStream(ctx.get(), &o, &in);
        if (ZSTD_isError(last)) return fail(std::string("manifest does not decode: ") + ZSTD_getErrorName(last));
        out.append(chunk.data(), o.pos);
        if (out.size() > limit) return fail("manifest is too large");
    }
    // Flush what the decoder still holds once all input is in.
    while (last != 0) {
        ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
        last = ZSTD_decompressStream(ctx.get(), &o, &in);
        if (ZSTD_isError(last)) return fail(std::string("manifest does not decode: ") + ZSTD_getErrorName(last));
        // No output while the decoder still expects more means the input stopped inside the frame.
        if (o.pos == 0 && last != 0) return fail("manifest is cut off");
        out.append(chunk.data(), o.pos);
    }
    return out;
}

// Ids of checkpoints whose engine_version is the one literal in the query, oldest first, with
// equal created_at broken by id.
Result<std::vector<std::string>> mirrored_kind_checkpoints(base::sqlite::Connection& db) {
    auto stmt = db.prepare(
        "SELECT checkpoint_id FROM checkpoints WHERE engine_version = 'rust-v2' ORDER BY created_at ASC, id ASC");
    if (!stmt) return fail(stmt.error());
    std::vector<std::string> ids;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto id = stmt->text(0);
        if (!id) return fail(id.error());
        ids.push_back(std::move(*id));
    }
    return ids;
}

// Fails with "checkpoint not found" when no row matches. All eight columns are read before any is
// checked, so one message covers any value of the wrong kind; the opt_ readers turn NULL into an
// empty optional.
Result<Manifest> load_manifest(base::sqlite::Connection& db, const std::string& checkpoint_id) {
    auto head = db.prepare(
        "SELECT checkpoint_id, created_at, message, pinned, trigger, parent_checkpoint_id, git_commit_sha, "
        "git_commit_message FROM checkpoints WHERE checkpoint_id = ?");
    if (!head) return fail(head.error());
    if (auto b = head->bind_text(1, checkpoint_id); !b) return fail(b.error());
    auto found = head->step();
    if (!found) return fail(found.error());
    if (!*found) return fail("checkpoint not found");
    Manifest m;
    auto id = head->text(0);
    auto created = head->text(1);
    auto message = head->text(2);
    auto pinned = head->integer(3);
    auto trigger = head->text(4);
    auto parent = head->opt_text(5);
    auto sha = head->opt_text(6);
    auto commit_message = head->opt_text(7);
    if (!id || !created || !message || !pinned || !trigger || !parent || !sha || !commit_message) {
        return fail("checkpoint row holds a value of the wrong kind");
    }
    m.checkpoint_id = std::move(*id);
    m.created_at = std::move(*created);
    m.message = std::move(*message);
    m.pinned = *pinned != 0;
    m.trigger = std::move(*trigger);
    m.parent_checkpoint_id = std::move(*parent);
    m.git_commit_sha = std::move(*sha);
    m.git_commit_message = std::move(*commit_message);

    auto rows = db.prepare(
        "SELECT relative_path, hash, size, object_hash, file_mode FROM checkpoint_files WHERE checkpoint_id = ? "
        "ORDER BY id ASC");
    if (!rows) return fail(rows.error());
    if (auto b = rows->bind_text(1, checkpoint_id); !b) return fail(b.error());
    for (;;) {
        auto row = rows->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        ManifestFile f;
        auto path = rows->text(0);
        auto hash = rows->text(1);
        auto size = rows->integer(2);
        auto object = rows->opt_text(3);
        auto mode = rows->opt_integer(4);
        if (!path || !hash || !size || !object || !mode)
            return fail("checkpoint file row holds a value of the wrong kind");
        f.relative_path = std::move(*path);
        f.hash = std::move(*hash);
        f.size = static_cast<std::uint64_t>(*size);
        f.object_hash = object->value_or(f.hash);
        f.file_mode = *mode;
        m.files.push_back(std::move(f));
    }
    return m;
}

}  // namespace tarnwick::mirror
