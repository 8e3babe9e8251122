#include "secrets/secrets.hpp"

#include <array>
#include <bitset>
#include <charconv>
#include <memory>

#include <re2/re2.h>
#include <re2/set.h>

#include "base/json_writer.hpp"
#include "base/text.hpp"

namespace tarnwick::secrets {
namespace {

struct Rule {
    std::string_view id;
    std::string_view pattern;
};

// Tried in this order; a line may get one finding from each of them.
constexpr std::array<Rule, 12> kTableRules{{
    {"private-key", R"(-----BEGIN [A-Z ]*PRIVATE KEY-----)"},
    {"github-token", R"(\b(?:ghp_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,})\b)"},
    {"slack-token", R"(\bxox[abprs]-[A-Za-z0-9-]{10,}\b)"},
    {"stripe-live-key", R"(\bsk_live_[A-Za-z0-9]{16,}\b)"},
    {"aws-access-key", R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)"},
    {"gemini-api-key", R"(\bAIzaSy[A-Za-z0-9_-]{33}\b)"},
    {"anthropic-api-key", R"(\bsk-ant-[A-Za-z0-9_-]{40,}\b)"},
    {"openai-api-key", R"(\bsk-[A-Za-z0-9]{32,}\b)"},
    {"url-inline-key", R"([?&]key=[A-Za-z0-9_-]{16,})"},
    {"jwt-token", R"(\beyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b)"},
    {"db-url-with-password",
     R"(\b(?:postgres(?:ql)?|mysql|mongodb(?:\+srv)?|redis|amqp|amqps)://[^:/\s\x22']+:[^@\s\x22']+@[^\s\x22']+)"},
    {"gcp-service-account", R"(\x22type\x22\s*:\s*\x22service_account\x22)"},
}};

// Only tried when no table rule fired. Written in two pieces: the part before the value
// (first group: the keyword) and the value (second group) with its closing quote.
constexpr std::string_view kGenericId = "generic-secret";
constexpr std::string_view kGenericLead =
    R"((?i)(api[_-]?key|token|secret|password|passwd|client_secret|access_key)\s*[:=]\s*[\x22']?)";
constexpr std::string_view kGenericValue = R"(([A-Za-z0-9_./+=:@\-]{16,})[\x22']?)";

// The new file's start line. \d is spelled \p{Nd} so that, as in a Perl-style engine, a
// non-ASCII digit is still a digit (and then fails to parse as a line number) instead of
// being skipped over in favour of a later "+<digits>" on the same line.
constexpr std::string_view kHunkPattern = R"(\+(\p{Nd}+))";

constexpr std::size_t kRuleCount = kTableRules.size() + 1;  // the table, then the generic rule
constexpr std::size_t kGenericIndex = kTableRules.size();

// The Unicode White_Space characters, as members of a character class. RE2's own \s knows
// only tab, line feed, form feed, carriage return and blank; text from a JSON string may
// hold a vertical tab or a no-break space, which a Perl-style engine counts as white space.
constexpr std::string_view kWhiteSpaceMembers =
    R"(\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// `pattern` with every \s replaced by the full white-space set.
std::string with_unicode_white_space(std::string_view pattern) {
    std::string out;
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == 's') {
                if (in_class) {
                    out += kWhiteSpaceMembers;
                } else {
                    out += '[';
                    out += kWhiteSpaceMembers;
                    out += ']';
                }
            } else {
                out += pattern.substr(i, 2);
            }
            ++i;
            continue;
        }
        if (c == '[') in_class = true;
        if (c == ']') in_class = false;
        out += c;
    }
    return out;
}

RE2::Options pattern_options() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_longest_match(false);  // leftmost-first, like a Perl-style engine
    options.set_log_errors(false);     // the engine writes no diagnostics of its own
    return options;
}

// The combined automaton follows all thirteen rules at once; on text crowded with token
// prefixes it meets far more states than RE2's default budget holds, and rebuilding them
// over and over halves its speed.
constexpr std::int64_t kCandidateMemory = std::int64_t{64} << 20;

RE2::Options candidate_options() {
    auto options = pattern_options();
    options.set_max_mem(kCandidateMemory);
    return options;
}

class Patterns {
public:
    static const Patterns& get() {
        static const Patterns patterns;  // compiled once, by the first caller
        return patterns;
    }

    const RE2& table(std::size_t i) const { return *table_[i]; }
    const RE2& generic() const { return *generic_; }
    const RE2& generic_lead() const { return *generic_lead_; }
    const RE2& hunk() const { return *hunk_; }

    // Which rules can match `text`, found in one pass over it. False when the combined
    // automaton cannot tell (it ran out of memory); the caller then tries every rule.
    bool candidates(std::string_view text, std::bitset<kRuleCount>& out) const {
        if (!candidates_built_) return false;
        std::vector<int> hits;
        RE2::Set::ErrorInfo error{};
        if (!candidates_.Match(text, &hits, &error)) return error.kind == RE2::Set::kNoError;
        for (const int hit : hits) out.set(static_cast<std::size_t>(hit));
        return true;
    }

private:
    Patterns() : candidates_(candidate_options(), RE2::UNANCHORED) {
        const auto options = pattern_options();
        std::size_t added = 0;
        for (std::size_t i = 0; i < kTableRules.size(); ++i) {
            const auto pattern = with_unicode_white_space(kTableRules[i].pattern);
            table_[i] = std::make_unique<RE2>(pattern, options);
            added += candidates_.Add(pattern, nullptr) == static_cast<int>(i);
        }
        const auto generic = with_unicode_white_space(std::string(kGenericLead) + std::string(kGenericValue));
        generic_ = std::make_unique<RE2>(generic, options);
        generic_lead_ = std::make_unique<RE2>(with_unicode_white_space(kGenericLead), options);
        added += candidates_.Add(generic, nullptr) == static_cast<int>(kGenericIndex);
        hunk_ = std::make_unique<RE2>(kHunkPattern, options);
        // A hit's index names its rule only if every rule went in, in order.
        candidates_built_ = added == kRuleCount && candidates_.Compile();
    }

    std::array<std::unique_ptr<RE2>, kTableRules.size()> table_;
    std::unique_ptr<RE2> generic_, generic_lead_, hunk_;
    RE2::Set candidates_;
    bool candidates_built_ = false;
};

// Documented stand-ins that mean "put your key here". Comparing without regard to ASCII
// case decides the same as full upper-casing: the only non-ASCII characters a value can
// hold are the case-folding partners of s and k (U+017F, U+212A), and neither S nor K
// occurs in these texts.
bool is_placeholder(std::string_view value) {
    constexpr std::string_view kExact = "REPLACE_WITH_REAL_VALUE";
    constexpr std::string_view kPrefix = "YOUR_";
    return base::ascii_iequals(value, kExact) ||
           (value.size() >= kPrefix.size() && base::ascii_iequals(value.substr(0, kPrefix.size()), kPrefix));
}

class Scanner {
public:
    // `fast` picks the candidate rules in one pass and finds the generic value from match
    // bounds; without it every rule runs on every added line and the value comes from the
    // capture group. Both give the same findings.
    Scanner(std::string_view path_hint, bool fast) : patterns_(Patterns::get()), path_hint_(path_hint), fast_(fast) {}

    std::vector<SecretFinding> run(std::string_view diff) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = diff.find('\n', start);
            std::string_view line = diff.substr(start, end == std::string_view::npos ? diff.npos : end - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            on_line(line);
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        return std::move(findings_);
    }

private:
    void on_line(std::string_view line) {
        if (line.starts_with("@@")) {
            on_hunk_header(line);
        } else if (line.starts_with('+') && !line.starts_with("+++")) {
            const auto line_number = in_hunk_ ? std::optional<std::uint32_t>(counter_) : std::nullopt;
            advance();
            const std::string_view content = line.substr(1);
            if (content.find(kAllowMarker) == std::string_view::npos) scan_added(content, line_number);
        } else if (line.starts_with('-')) {
            // removed line or old-file header: not in the new file
        } else if (!line.starts_with("diff --git") && !line.starts_with('\\')) {
            advance();
        }
    }

    void on_hunk_header(std::string_view line) {
        re2::StringPiece digits;
        std::uint32_t start = 0;
        in_hunk_ = false;
        if (!RE2::PartialMatch(line, patterns_.hunk(), &digits)) return;
        const auto* first = digits.data();
        const auto* last = first + digits.size();
        const auto [end, error] = std::from_chars(first, last, start);
        if (error != std::errc() || end != last) return;  // too large, or a non-ASCII digit
        counter_ = start;
        in_hunk_ = true;
    }

    void advance() {
        if (in_hunk_ && counter_ != UINT32_MAX) ++counter_;
    }

    void scan_added(std::string_view content, std::optional<std::uint32_t> line_number) {
        std::bitset<kRuleCount> candidates;
        if (!fast_ || !patterns_.candidates(content, candidates)) candidates.set();
        if (candidates.none()) return;

        bool table_hit = false;
        for (std::size_t i = 0; i < kTableRules.size(); ++i) {
            if (!candidates.test(i)) continue;
            re2::StringPiece match;
            if (!patterns_.table(i).Match(content, 0, content.size(), RE2::UNANCHORED, &match, 1)) continue;
            add(kTableRules[i].id, line_number, std::string_view(match));
            table_hit = true;
        }
        if (table_hit || !candidates.test(kGenericIndex)) return;

        const auto value = fast_ ? generic_value(content) : generic_value_from_groups(content);
        if (value && !is_placeholder(*value)) add(kGenericId, line_number, *value);
    }

    // The value as the generic rule's second group: what the regular expression engine
    // reports. Extracting groups runs RE2's slowest matcher over the whole match, which
    // crawls on a value of several megabytes.
    std::optional<std::string_view> generic_value_from_groups(std::string_view content) const {
        std::array<re2::StringPiece, 3> groups;
        if (!patterns_.generic().Match(content, 0, content.size(), RE2::UNANCHORED, groups.data(),
                                       static_cast<int>(groups.size()))) {
            return std::nullopt;
        }
        return std::string_view(groups[2]);
    }

    // The same value found with match bounds alone, which RE2 gets from its fast automata.
    // Every step before the value is forced: one keyword at most can start at a given place,
    // white space is neither a separator, a quote nor a value character, and a quote is no
    // value character. So the part before the value, matched from the start of the match,
    // ends where the value begins; and the value ends at the end of the match, less the
    // closing quote when there is one.
    std::optional<std::string_view> generic_value(std::string_view content) const {
        re2::StringPiece match;
        if (!patterns_.generic().Match(content, 0, content.size(), RE2::UNANCHORED, &match, 1)) return std::nullopt;
        re2::StringPiece lead;
        if (!patterns_.generic_lead().Match(match, 0, match.size(), RE2::ANCHOR_START, &lead, 1)) {
            return generic_value_from_groups(content);  // cannot happen; keep the exact answer regardless
        }
        std::string_view value(match);
        value.remove_prefix(lead.size());
        if (value.ends_with('"') || value.ends_with('\'')) value.remove_suffix(1);
        return value;
    }

    void add(std::string_view rule_id, std::optional<std::uint32_t> line_number, std::string_view matched) {
        findings_.push_back(SecretFinding{.path = std::string(path_hint_),
                                          .rule_id = std::string(rule_id),
                                          .line_number = line_number,
                                          .snippet = redact(matched)});
    }

    const Patterns& patterns_;
    std::string_view path_hint_;
    bool fast_;
    std::uint32_t counter_ = 0;
    bool in_hunk_ = false;
    std::vector<SecretFinding> findings_;
};

// Byte length of the Unicode White_Space character starting at text[i], or 0. Works on
// bytes so that text which is not valid UTF-8 is still handled, byte by byte.
std::size_t white_space_length(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) -> unsigned {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0x100;
    };
    const unsigned b0 = at(0);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (b0 == 0xC2) return at(1) == 0x85 || at(1) == 0xA0 ? 2 : 0;
    if (b0 == 0xE1) return at(1) == 0x9A && at(2) == 0x80 ? 3 : 0;  // U+1680
    if (b0 == 0xE3) return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;  // U+3000
    if (b0 != 0xE2) return 0;
    const unsigned b1 = at(1), b2 = at(2);
    if (b1 == 0x80) {
        return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF
                   ? 3
                   : 0;  // U+2000-200A, 2028, 2029, 202F
    }
    return b1 == 0x81 && b2 == 0x9F ? 3 : 0;  // U+205F
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string redact(std::string_view matched) {
    std::string folded;
    folded.reserve(matched.size());
    bool blank_pending = false;
    for (std::size_t i = 0; i < matched.size();) {
        if (const std::size_t n = white_space_length(matched, i)) {
            blank_pending = !folded.empty();
            i += n;
            continue;
        }
        if (blank_pending) folded += ' ';
        blank_pending = false;
        folded += matched[i++];
    }
    if (base::utf8_length(folded) <= 4) return "[redacted]";
    std::size_t start = folded.size();
    for (int kept = 0; kept < 4; ++kept) {
        do {
            --start;
        } while (start > 0 && is_continuation(folded[start]));
    }
    return "..." + folded.substr(start);
}

void SecretFinding::write_json(base::JsonWriter& w) const {
    w.begin_object();
    w.key("path").string(path);
    w.key("rule_id").string(rule_id);
    w.key("line_number");
    if (line_number) {
        w.u64(*line_number);
    } else {
        w.null();
    }
    w.key("snippet").string(snippet);
    w.end_object();
}

std::string findings_json(const std::vector<SecretFinding>& findings) {
    base::JsonWriter w;
    w.begin_array();
    for (const auto& finding : findings) finding.write_json(w);
    w.end_array();
    return w.take();
}

std::vector<SecretFinding> scan_unified_diff(std::string_view diff_text, std::string_view path_hint) {
    return Scanner(path_hint, /*fast=*/true).run(diff_text);
}

namespace detail {

std::vector<SecretFinding> scan_unified_diff_plain(std::string_view diff_text, std::string_view path_hint) {
    return Scanner(path_hint, /*fast=*/false).run(diff_text);
}

}  // namespace detail

}  // namespace tarnwick::secrets
