/*
 * Reads the anchor metadata file into a cleaned map and rewrites one anchor's entry in it. Listing
 * parses without exceptions and keeps, for each object member, only the known keys whose values
 * have the expected type. Setting takes the lock, lists the file afresh, merges the update with
 * the old entry and replaces the whole file with the rendered map.
 */
#include "insight/anchor_meta.hpp"

#include <sys/stat.h>

#include "base/fs.hpp"
#include "base/lock_file.hpp"
#include "base/metadata_dir.hpp"

namespace tarnwick::insight::anchor_meta {
namespace {

using nlohmann::json;

// The string elements of an array member, or nothing when none remains.
void copy_string_list(const json& source, std::string_view key, json& target) {
    // Non-string elements are dropped one by one: ["a", 1, "b"] keeps ["a", "b"], while [1] or []
    // leaves the key out of `target` altogether.
    const auto it = source.find(key);
    if (it == source.end() || !it->is_array()) return;
    json kept = json::array();
    for (const auto& element : *it) {
        if (element.is_string()) kept.push_back(element);
    }
    if (!kept.empty()) target[std::string(key)] = std::move(kept);
}

// Unknown keys vanish here, as does a known key holding the wrong type, so the next rewrite drops
// them from the file too.
json clean_entry(const json& raw) {
    json entry = json::object();
    copy_string(raw, "intent", entry);
    copy_string_list(raw, "connects", entry);
    copy_string(raw, "warning", entry);
    copy_string_list(raw, "aliases", entry);
    copy_string(raw, "description", entry);
    copy_string(raw, "_source", entry);
    copy_string(raw, "_content_hash", entry);
    return entry;
}

// An absent optional means "not given", which makes `insert_or_carry` keep the stored value; a
// given empty list becomes [] and replaces it.
std::optional<json> as_json(const OptText& text) {
    if (!text) return std::nullopt;
    return json(*text);
}

std::optional<json> as_json(const OptTextList& list) {
    if (!list) return std::nullopt;
    return json(*list);
}

}  // namespace

std::filesystem::path meta_path(const std::filesystem::path& root) { return root / ".tarnwick" / kFileName; }

void copy_string(const Entry& source, std::string_view key, Entry& target) {
    const auto it = source.find(key);
    if (it != source.end() && it->is_string()) target[std::string(key)] = *it;
}

void insert_or_carry(Entry& target, const Entry& existing, std::string_view key, std::optional<json> value) {
    if (value) {
        target[std::string(key)] = std::move(*value);
        return;
    }
    const auto it = existing.find(key);
    if (it != existing.end()) target[std::string(key)] = *it;
}

AnchorMap list_anchor_meta(const std::filesystem::path& root) {
    AnchorMap map = json::object();
    auto text = base::read_text(meta_path(root));
    if (!text) return map;
    // Malformed text parses to a discarded value, which is not an object, so it gives the empty
    // map rather than an error.
    const json document = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) return map;
    for (const auto& [name, raw] : document.items()) {
        if (raw.is_object()) map[name] = clean_entry(raw);
    }
    return map;
}

std::string render_file(const AnchorMap& map) {
    // Strings are valid UTF-8 here (parsed or decoded text); replacing keeps dump from
    // throwing should one not be.
    std::string out = map.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
    out.push_back('\n');
    return out;
}

Result<Entry> set_anchor_intent(const std::filesystem::path& root, const std::string& anchor_name,
                                IntentUpdate update) {
    if (auto made = base::ensure_metadata_dir(root); !made) return fail(made.error());
    const auto path = meta_path(root);
    // Read, edit and rewrite under the lock, so a concurrent setter's anchor is not lost.
    auto lock = base::acquire_lock(base::lock_path_for(path), kLockTimeoutMessage);
    if (!lock) return fail(lock.error());

    // Listed only once the lock is held, so an entry another setter wrote meanwhile is part of the
    // map written back.
    AnchorMap map = list_anchor_meta(root);
    const auto found = map.find(anchor_name);
    const Entry existing = found != map.end() ? *found : json::object();

    Entry entry = json::object();
    entry["intent"] = std::move(update.intent);
    insert_or_carry(entry, existing, "connects", as_json(update.connects));
    insert_or_carry(entry, existing, "warning", as_json(update.warning));
    insert_or_carry(entry, existing, "aliases", as_json(update.aliases));
    insert_or_carry(entry, existing, "description", as_json(update.description));
    // Every manual set marks the source, while the content hash is never given and so is always
    // carried over from the old entry.
    entry["_source"] = "manual";
    insert_or_carry(entry, existing, "_content_hash", std::nullopt);
    map[anchor_name] = entry;

    // An existing regular file keeps its permission bits; otherwise the new file is asked for with
    // 0666.
    mode_t mode = 0666;
    if (auto st = base::stat_follow(path); st && S_ISREG(st->st_mode)) mode = st->st_mode & 07777;
    if (auto written = base::write_file_replace(path, render_file(map), mode); !written) return fail(written.error());
    return entry;
}

}  // namespace tarnwick::insight::anchor_meta
