// Restore suggestions: a short list of the files a user most likely wants back from one
// checkpoint, each with a reason, ranked missing first, then recently changed, then
// changed by a lot, then the rest. Candidates come from the full restore preview, so the
// metadata directory never shows up. Only object-store checkpoints with a parent get
// suggestions; others get a notice. Reads only; holds nothing between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "base/result.hpp"
#include "restore/preview.hpp"

namespace tarnwick::restore::suggestions {

namespace fs = std::filesystem;

struct RestoreSuggestion {
    std::string relative_path;
    std::string reason_code;

    void write_json(base::JsonWriter& out) const;
};

struct RestoreSuggestions {
    std::vector<RestoreSuggestion> suggestions;
    std::optional<std::string> legacy_notice;

    // The `suggestions` array alone, as it goes into a response.
    std::string suggestions_json() const;
};

inline constexpr const char* kLegacyNotice = "legacy checkpoint has no restore suggestions";
inline constexpr std::uint64_t kDefaultLimit = 5;

Result<RestoreSuggestions> suggest(const fs::path& root, const std::string& checkpoint_id, std::uint64_t limit);

RestoreSuggestion item(const restore::preview::PreviewFile& entry, const std::string& reason_code);

// The ranking alone, for a preview already made. `modified_age` gives how long ago a file
// was last modified, or nothing when that is unknown or lies in the future.
RestoreSuggestions rank(const restore::preview::RestorePreview& preview, std::uint64_t limit,
                        const std::function<std::optional<std::chrono::nanoseconds>(const std::string&)>& modified_age);

}  // namespace tarnwick::restore::suggestions
