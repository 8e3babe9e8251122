// Subsystem secrets/: the secret scan of unified diffs. May call: base only.
// Threads: see below; the compiled patterns are shared read-only.
//
// Looks for credentials in the added lines of a unified diff, so the front end can warn
// before a key or password leaves the machine. A finding names the rule that fired and the
// line in the new file, and carries only a redacted tail of what matched: the scanner
// never keeps, logs or returns a secret whole.
//
// Every function is pure and may be called from any number of threads at once. The
// patterns are compiled on first use, once per process, and shared read-only afterwards.
// Scanning time is linear in the size of the diff whatever its content: the regular
// expressions run on automata, never by backtracking. Malformed input yields fewer
// findings, never a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::base {
class JsonWriter;
}  // namespace tarnwick::base

namespace tarnwick::secrets {

// Lines carrying this text are never reported (for test fixtures and documentation).
inline constexpr std::string_view kAllowMarker = "tarnwick: allow-secret";

struct SecretFinding {
    std::string path;  // the caller's path hint, unchanged
    std::string rule_id;
    // Line in the new version of the file; none outside a hunk whose header could be read.
    std::optional<std::uint32_t> line_number;
    std::string snippet;  // redact() of the matched text

    // {"path":…,"rule_id":…,"line_number":…,"snippet":…}
    void write_json(base::JsonWriter& w) const;

    bool operator==(const SecretFinding&) const = default;
};

// Findings in line order and, within a line, in rule order.
std::vector<SecretFinding> scan_unified_diff(std::string_view diff_text, std::string_view path_hint);

// White space folded to single blanks and trimmed; then "[redacted]" when at most four
// characters remain, else "..." and the last four characters.
std::string redact(std::string_view matched);

// The findings as one compact JSON array.
std::string findings_json(const std::vector<SecretFinding>& findings);

namespace detail {

// The same scan done the plain, slow way: every rule tried on every added line and the
// generic value read from the pattern's capture group. Kept so that tests and the fuzz
// target can hold the fast path to it.
std::vector<SecretFinding> scan_unified_diff_plain(std::string_view diff_text, std::string_view path_hint);

}  // namespace detail

}  // namespace tarnwick::secrets
