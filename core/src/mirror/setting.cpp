// The mirror setting and the push state, two small line files in `.tarnwick/`, each
// replaced whole through a temporary file and one rename.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/metadata_dir.hpp"
#include "base/text.hpp"
#include "checkpoint/checkpoint.hpp"
#include "db/schema.hpp"
#include "mirror/manifest.hpp"
#include "mirror/mirror.hpp"

namespace tarnwick::mirror {
namespace {

// The file holding the target and its key settings; write_setting replaces it whole, and
// remove_setting deletes it together with the push state.
fs::path setting_path(const fs::path& root) { return base::metadata_dir(root) / "mirror.conf"; }
// The file holding the push state; write_setting deletes it when the target changes, and backlog
// ignores it unless its own target line matches.
fs::path state_path(const fs::path& root) { return base::metadata_dir(root) / "mirror_state"; }

// "key: value" lines; values never hold a line end (checked when written).
std::vector<std::pair<std::string, std::string>> parse_lines(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (start < text.size()) {
        // A last line without a line end runs to the end of the text, and start then passes the
        // size, ending the loop.
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Splits at the first ": " only, so "target: a: b" gives key "target" and value "a: b";
        // lines without it, such as empty ones, are skipped.
        const std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos) continue;
        // Repeated keys are all kept in file order: on_mirror collects every one, and other keys
        // keep the last.
        out.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    }
    return out;
}

// A count edited by hand to something unreadable falls back to the default rather than
// stopping every push; one out of range is brought into it.
std::optional<unsigned> parse_connections(std::string_view text) {
    unsigned n = 0;
    // from_chars takes no sign or spaces, and a value too large for unsigned fails; "3x" stops
    // early, so the end check rejects it.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // For example "0" becomes 1, and anything above kMaxConnections becomes kMaxConnections.
    return std::clamp(n, 1u, kMaxConnections);
}

// Both kinds of line end count, since either would split a value into another "key: value" line
// when read back.
bool one_line(std::string_view value) { return value.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

// One level of 256 folders: enough to keep folders small, and a remote push makes each
// folder once rather than once per object.
std::string object_name(std::string_view hash) {
    std::string name = "objects/";
    // For example, a hash starting "ab" becomes "objects/ab/" followed by the whole hash.
    name.append(hash.substr(0, 2)).append("/").append(hash);
    return name;
}

std::string manifest_name(std::string_view checkpoint_id) {
    return "checkpoints/" + std::string(checkpoint_id) + ".manifest";
}

Result<fs::path> default_target(const fs::path& root) {
    fs::path data;
    // A relative XDG_DATA_HOME is passed over as if unset, falling back to HOME/.local/share.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
        data = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && fs::path(home).is_absolute()) {
        data = fs::path(home) / ".local" / "share";
    } else {
        return fail("neither XDG_DATA_HOME nor HOME names a folder for the default mirror");
    }
    // A root with no last component, such as "/", is named "root" instead.
    const std::string name = root.filename().empty() ? "root" : base::path_text(root.filename());
    // The first 8 hex digits of the hash of the full path keep two roots with the same folder name
    // apart.
    const std::string tag = base::blake3_hex(base::path_text(root)).substr(0, 8);
    return data / "tarnwick" / "mirrors" / (name + "-" + tag);
}

Result<std::optional<TargetSpec>> read_setting(const fs::path& root) {
    auto text = base::read_text_if_exists(setting_path(root));
    if (!text) return fail(text.error());
    // A missing file means no setting, not an error.
    if (!*text) return std::optional<TargetSpec>();
    TargetSpec given;
    for (auto& [key, value] : parse_lines(**text)) {
        if (key == "target")
            given.target = std::move(value);
        else if (key == "identity")
            given.identity = std::move(value);
        else if (key == "known_hosts")
            given.known_hosts = std::move(value);
        else if (key == "connections")
            given.connections = parse_connections(value);
    }
    // A file without a target line counts as no setting at all.
    if (given.target.empty()) return std::optional<TargetSpec>();
    return std::optional<TargetSpec>(std::move(given));
}

Status write_setting(const fs::path& root, const TargetSpec& given) {
    if (!one_line(given.target) || (given.identity && !one_line(*given.identity)) ||
        (given.known_hosts && !one_line(*given.known_hosts))) {
        return fail("a mirror target or key file name must not hold a line break");
    }
    // The metadata folder must exist before either file in it can be replaced.
    if (auto made = base::ensure_metadata_dir(root); !made) return made;
    std::string text = "target: " + given.target + "\n";
    if (given.identity) text += "identity: " + *given.identity + "\n";
    if (given.known_hosts) text += "known_hosts: " + *given.known_hosts + "\n";
    if (given.connections) text += "connections: " + std::to_string(*given.connections) + "\n";
    // A failure to read the old setting is handled like a changed target, so the state is cleared.
    auto previous = read_setting(root);
    // A new target starts with no knowledge of what it holds.
    if (!previous || !*previous || (*previous)->target != given.target) {
        // A failed removal matters only if the file is still there afterwards.
        if (auto removed = base::remove_file(state_path(root)); !removed && base::exists_follow(state_path(root))) {
            return removed;
        }
    }
    // The state is cleared before the new setting is written, so a failure above leaves the old
    // setting in place.
    return base::write_file_replace(setting_path(root), text);
}

Status remove_setting(const fs::path& root) {
    for (const auto& path : {setting_path(root), state_path(root)}) {
        // Missing files are skipped; the first failed removal returns at once and can leave the
        // state file behind.
        if (!base::exists_follow(path)) continue;
        if (auto removed = base::remove_file(path); !removed) return removed;
    }
    return {};
}

Result<std::optional<PushState>> read_state(const fs::path& root) {
    auto text = base::read_text_if_exists(state_path(root));
    if (!text) return fail(text.error());
    // Any existing file gives a state, even one with no target line.
    if (!*text) return std::optional<PushState>();
    PushState state;
    for (auto& [key, value] : parse_lines(**text)) {
        if (key == "target")
            state.target = std::move(value);
        else if (key == "on_mirror")
            state.on_mirror.push_back(std::move(value));
        else if (key == "failed_at")
            state.failed_at = std::move(value);
        else if (key == "error")
            state.error = std::move(value);
    }
    return std::optional<PushState>(std::move(state));
}

Status write_state(const fs::path& root, const PushState& state) {
    std::string text = "target: " + state.target + "\n";
    for (const auto& id : state.on_mirror) text += "on_mirror: " + id + "\n";
    if (state.failed_at) text += "failed_at: " + *state.failed_at + "\n";
    if (state.error) {
        // Line breaks become spaces so the message reads back as one value: "timeout\nretry"
        // returns as "timeout retry".
        std::string error = *state.error;
        for (char& c : error) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        text += "error: " + error + "\n";
    }
    return base::write_file_replace(state_path(root), text);
}

Result<Backlog> backlog(const fs::path& root, const TargetSpec& given) {
    Backlog out;
    // No catalogue yet means nothing to push: an empty backlog rather than an error.
    if (!base::exists_follow(db::catalogue_path(root))) return out;
    auto db = db::open_catalogue(root);
    if (!db) return fail(db.error());
    auto ids = mirrored_kind_checkpoints(*db);
    if (!ids) return fail(ids.error());
    auto state = read_state(root);
    if (!state) return fail(state.error());
    std::set<std::string> seen;
    // A state written for another target is ignored whole, so every checkpoint waits and no
    // earlier error is shown.
    if (*state && (*state)->target == given.target) {
        seen.insert((*state)->on_mirror.begin(), (*state)->on_mirror.end());
        out.error = (*state)->error;
        out.failed_at = (*state)->failed_at;
    }
    for (auto& id : *ids) {
        // Waiting keeps the order the catalogue query returned.
        if (!seen.contains(id)) out.waiting.push_back(std::move(id));
    }
    return out;
}

}  // namespace tarnwick::mirror
