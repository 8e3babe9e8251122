// Anchor metadata: `.tarnwick/anchor_meta.json`, one JSON object from anchor name to entry,
// shared with other writers (who own "_content_hash"). Listing returns the file in cleaned
// form and never fails; setting an intent rewrites the whole file from the cleaned map,
// pretty-printed with two blanks and keys in ascending byte order.
//
// Maps and entries are nlohmann::json objects, whose keys are kept in ascending byte
// order. The file is replaced through a temporary file and one rename, so a failed write
// leaves the previous content; setters in several processes are serialized by
// `anchor_meta.json.lock` (base::acquire_lock), so no update is lost.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tarnwick::insight::anchor_meta {

using Entry = nlohmann::json;
using AnchorMap = nlohmann::json;
using OptText = std::optional<std::string>;
using OptTextList = std::optional<std::vector<std::string>>;

inline constexpr std::string_view kFileName = "anchor_meta.json";
inline constexpr std::string_view kLockTimeoutMessage = "timed out waiting for anchor metadata lock";

// <root>/.tarnwick/anchor_meta.json
std::filesystem::path meta_path(const std::filesystem::path& root);

// The cleaned map: only object members, each entry holding only the seven known keys with
// values of their type. Any problem with the file gives an empty map.
AnchorMap list_anchor_meta(const std::filesystem::path& root);

struct IntentUpdate {
    std::string intent;
    OptTextList connects;
    OptText warning;
    OptTextList aliases;
    OptText description;
};

// Sets the intent (and the given optional fields) of `anchor_name`, keeping the fields not
// given, and returns the new entry. Fails with the system's error text when `.tarnwick`
// or the file cannot be written; the file is then unchanged.
Result<Entry> set_anchor_intent(const std::filesystem::path& root, const std::string& anchor_name, IntentUpdate update);

// Copies `key` from `source` into `target` when `source` holds it as a string.
void copy_string(const Entry& source, std::string_view key, Entry& target);

// Puts `value` under `key` into `target`; without a value, carries over `existing`'s value
// of `key`, whatever its type, if there is one.
void insert_or_carry(Entry& target, const Entry& existing, std::string_view key, std::optional<nlohmann::json> value);

// The file's bytes for `map`: two-blank indentation, keys sorted, UTF-8, final line feed.
std::string render_file(const AnchorMap& map);

}  // namespace tarnwick::insight::anchor_meta
