/*
 * Keeps one JSON line naming the checkpoint the tree last matched, with the event and a UTC time,
 * in a file under the metadata directory. `record` rewrites the file whole and `forget` deletes
 * it. `read` returns a record only when every field checks out; any read or parse problem yields
 * nothing rather than an error. Every call first checks the metadata directory.
 */
#include "checkpoint/last_match.hpp"

#include <unistd.h>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/metadata_dir.hpp"
#include "base/os_error.hpp"
#include "base/time.hpp"

namespace tarnwick::checkpoint::last_match {
namespace {

// Far more than a record needs; a larger file is no record of ours.
constexpr std::size_t kMaxRecord = 4096;

fs::path file_of(const fs::path& root) { return base::metadata_dir(root) / std::string(kFileName); }

}  // namespace

std::string_view event_text(Event event) {
    switch (event) {
        case Event::created: return "created";
        case Event::unchanged: return "unchanged";
        case Event::restored: return "restored";
    }
    // Reached only for a value outside the enumerators, such as a cast integer.
    return "created";
}

Status record(const fs::path& root, const std::string& checkpoint_id, Event event) {
    if (auto dir = base::check_metadata_dir(root); !dir) return dir;
    nlohmann::ordered_json line;
    line["checkpoint_id"] = checkpoint_id;
    line["event"] = std::string(event_text(event));
    line["recorded_at"] = base::rfc3339_micros(base::utc_now());
    // `ordered_json` keeps the keys in insertion order, and the trailing newline makes the file a
    // single line.
    return base::write_file_replace(file_of(root), line.dump() + "\n", 0644);
}

Status forget(const fs::path& root) {
    if (auto dir = base::check_metadata_dir(root); !dir) return dir;
    // ENOENT means there was no record, which counts as success.
    if (::unlink(file_of(root).c_str()) != 0 && errno != ENOENT) return fail(base::last_os_error());
    return {};
}

std::optional<Record> read(const fs::path& root) {
    if (!base::check_metadata_dir(root)) return std::nullopt;
    auto fd = base::open_read(file_of(root));
    if (!fd) return std::nullopt;
    // The extra byte lets an oversized file be detected: as soon as `have` passes 4096 the read
    // stops and yields no record.
    std::string text(kMaxRecord + 1, '\0');
    std::size_t have = 0;
    for (;;) {
        auto n = base::read_some(fd->get(), text.data() + have, text.size() - have);
        if (!n) return std::nullopt;
        if (*n == 0) break;
        have += *n;
        if (have > kMaxRecord) return std::nullopt;
    }
    text.resize(have);
    // Parsing without exceptions: malformed text becomes a discarded value, which is checked next.
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    const auto id = parsed.find("checkpoint_id");
    const auto event = parsed.find("event");
    const auto at = parsed.find("recorded_at");
    if (id == parsed.end() || event == parsed.end() || at == parsed.end() || !id->is_string() || !event->is_string() ||
        !at->is_string()) {
        return std::nullopt;
    }
    Record out{id->get<std::string>(), Event::created, at->get<std::string>()};
    const auto word = event->get<std::string>();
    if (word == "created") {
        out.event = Event::created;
    } else if (word == "unchanged") {
        out.event = Event::unchanged;
    } else if (word == "restored") {
        out.event = Event::restored;
    } else {
        // An unknown event word rejects the whole record instead of falling back to a default.
        return std::nullopt;
    }
    // An empty id, or a time that does not parse as RFC 3339, also yields no record.
    if (out.checkpoint_id.empty() || !base::parse_rfc3339(out.recorded_at)) return std::nullopt;
    return out;
}

}  // namespace tarnwick::checkpoint::last_match
