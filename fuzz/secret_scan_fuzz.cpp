// Arbitrary bytes as a diff for the secret scanner. Besides crashes, hangs and sanitizer
// reports, a run fails when the fast path and the plain path disagree, when a snippet
// could show more than four characters of what matched, or when the findings' JSON of a
// UTF-8 diff does not read back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "secrets/secrets.hpp"

namespace {

using namespace tarnwick;

void check_snippet(std::string_view snippet) {
    if (snippet == "[redacted]") return;
    if (!snippet.starts_with("...") || base::utf8_length(snippet.substr(3)) != 4) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view diff(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view kPath = "src/fuzz \"path\".py";

    const auto findings = secrets::scan_unified_diff(diff, kPath);
    if (findings != secrets::detail::scan_unified_diff_plain(diff, kPath)) std::abort();
    for (const auto& finding : findings) {
        if (finding.path != kPath) std::abort();
        check_snippet(finding.snippet);
    }
    check_snippet(secrets::redact(diff));

    if (base::is_valid_utf8(diff)) {
        const auto parsed = nlohmann::json::parse(secrets::findings_json(findings), nullptr, false);
        if (parsed.is_discarded() || !parsed.is_array() || parsed.size() != findings.size()) std::abort();
    }
    return 0;
}
