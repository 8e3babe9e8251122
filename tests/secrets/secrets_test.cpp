#include "secrets/secrets.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

namespace tarnwick::secrets {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::optional<std::uint32_t>>;

// A token body of `n` characters cycling through `alphabet`, so fixtures stay readable and
// obviously fake.
std::string body(std::size_t n, std::string_view alphabet = "aB3dE6gH9k") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += alphabet[i % alphabet.size()];
    return out;
}

// A diff whose only added line is `content`, at line 1 of the new file.
std::string one_added_line(const std::string& content) { return "@@ -0,0 +1 @@\n+" + content + "\n"; }

std::vector<SecretFinding> scan(std::string_view diff) {
    auto findings = scan_unified_diff(diff, "src/app.py");
    // The shortcuts of the fast path must never change what is found.
    EXPECT_EQ(findings, detail::scan_unified_diff_plain(diff, "src/app.py"));
    return findings;
}

std::vector<std::string> rule_ids(const std::vector<SecretFinding>& findings) {
    std::vector<std::string> ids;
    for (const auto& f : findings) ids.push_back(f.rule_id);
    return ids;
}

Lines line_numbers(const std::vector<SecretFinding>& findings) {
    Lines lines;
    for (const auto& f : findings) lines.push_back(f.line_number);
    return lines;
}

const std::string kValue = "abcdefghij0123456789";  // 20 characters the generic rule takes

struct Hit {
    std::string content;
    std::string rule_id;
    std::string snippet;
};

TEST(SecretScan, EachTableRuleFiresOnItsTokenShape) {
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9P";
    const Hit cases[] = {
        {"-----BEGIN RSA PRIVATE KEY-----", "private-key", "...----"},
        {"key = \"-----BEGIN PRIVATE KEY-----\\nMIIE\"", "private-key", "...----"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----", "private-key", "...----"},
        {"gh = ghp_" + body(36) + ";", "github-token", "..." + body(36).substr(32)},
        {"(github_pat_11AB_" + body(22) + ")", "github-token", "..." + body(22).substr(18)},
        {"SLACK=xoxb-1234567890-abcdefWXYZ", "slack-token", "...WXYZ"},
        {"xoxp-12-34-56-78-90", "slack-token", "...8-90"},
        {"stripe.key('sk_live_" + body(24) + "')", "stripe-live-key", "..." + body(24).substr(20)},
        {"aws_id: AKIAIOSFODNN7EXAMPLE", "aws-access-key", "...MPLE"},
        {"ASIA0123456789ABCDEF", "aws-access-key", "...CDEF"},
        {"g='AIzaSy" + body(31) + "-_'", "gemini-api-key", "..." + body(31).substr(29) + "-_"},
        {"sk-ant-api03-" + body(44) + "-AA", "anthropic-api-key", "..." + body(44).substr(43) + "-AA"},
        {"openai: sk-" + body(48), "openai-api-key", "..." + body(48).substr(44)},
        {"fetch('https://maps.example.com/api?x=1&key=" + body(20) + "')", "url-inline-key",
         "..." + body(20).substr(16)},
        {"Authorization: Bearer " + jwt, "jwt-token", "...3I9P"},
        {"DATABASE_URL=postgres://admin:hunter2@db.internal:5432/app", "db-url-with-password", ".../app"},
        {"'mongodb+srv://u:p@cluster0.example.net'", "db-url-with-password", "....net"},
        {"amqps://guest:guest@rabbit", "db-url-with-password", "...bbit"},
        {"{\"type\":  \"service_account\", \"project_id\": \"x\"}", "gcp-service-account", "...unt\""},
    };
    for (const auto& c : cases) {
        const auto found = scan(one_added_line(c.content));
        ASSERT_EQ(found.size(), 1u) << c.content;
        EXPECT_EQ(found[0].rule_id, c.rule_id) << c.content;
        EXPECT_EQ(found[0].snippet, c.snippet) << c.content;
        EXPECT_EQ(found[0].line_number, 1u);
        EXPECT_EQ(found[0].path, "src/app.py");
    }
}

TEST(SecretScan, NearMissesOfTheTableRulesStayQuiet) {
    const std::string cases[] = {
        "-----BEGIN PUBLIC KEY-----",
        "-----BEGIN rsa PRIVATE KEY-----",
        "-----BEGIN RSA PRIVATE KEY----",
        "ghp_" + body(19),
        "xghp_" + body(36),           // no word boundary before the prefix
        "ghp_" + body(36) + "_tail",  // nor after the body
        "github_pat_" + body(19),
        "xoxc-1234567890abc",  // not one of the five variants
        "xoxb-123456789",
        "sk_test_" + body(24),
        "sk_live_" + body(15),
        "AKIAIOSFODNN7EXAMP",     // 14 after the prefix
        "AKIAIOSFODNN7EXAMPLE1",  // 17
        "AKIAiosfodnn7example",
        "AIzaSy" + body(32),
        "AIzaSy" + body(34),
        "sk-ant-" + body(39),
        "sk-" + body(31),
        "sk-proj-" + body(40),
        "https://x.example/?key=" + body(15),
        "eyJhbGciOi.eyJzdWIiOi.short",
        "postgres://admin@db.internal/app",   // no password
        "https://admin:hunter2@example.com",  // not a database scheme
        "{\"type\": \"authorized_user\"}",
        "{'type': 'service_account'}",
    };
    for (const auto& content : cases) EXPECT_TRUE(scan(one_added_line(content)).empty()) << content;
}

TEST(SecretScan, GenericRuleReportsTheTailOfTheValueOnly) {
    struct Case {
        std::string content;
        std::optional<std::string> snippet;
    };
    const Case cases[] = {
        {"password = \"" + kValue + "\"", "...6789"},
        {"API_KEY: 'k3y-with.dots/and+plus=='", "...us=="},
        {"client_secret=0123456789abcdef", "...cdef"},  // exactly 16 characters
        {"token=0123456789abcde", std::nullopt},        // 15
        {"passwd:\t\tuser@host:p4ss/w0rd.x", "...rd.x"},
        {"const Access_Key = " + kValue + ";", "...6789"},
        {"api_key = \"YOUR_API_KEY_GOES_HERE\"", std::nullopt},
        {"secret: your_secret_value_here_123", std::nullopt},
        {"password=\"replace_with_real_value\"", std::nullopt},
        {"password=\"REPLACE_WITH_REAL_VALUE_2\"", "...UE_2"},
        {"password=\"MY_YOUR_VALUE_GOES_HERE\"", "...HERE"},
        {"password = " + kValue + " token=YOUR_OTHER_PLACEHOLDER", "...6789"},  // first match decides
        {"token=YOUR_OTHER_PLACEHOLDER password = " + kValue, std::nullopt},
        {"passwords are checked elsewhere", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = scan(one_added_line(c.content));
        if (!c.snippet) {
            EXPECT_TRUE(found.empty()) << c.content;
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << c.content;
        EXPECT_EQ(found[0].rule_id, "generic-secret");
        EXPECT_EQ(found[0].snippet, *c.snippet) << c.content;
    }
}

TEST(SecretScan, TableRulesWinOverTheGenericShapeAndComeOutInTableOrder) {
    // A table key written as an assignment: only the table rule reports it.
    EXPECT_EQ(rule_ids(scan(one_added_line("api_key = \"sk_live_" + body(24) + "\""))),
              std::vector<std::string>{"stripe-live-key"});
    // Two table rules on one line: rule order, not position on the line.
    EXPECT_EQ(rule_ids(scan(one_added_line("AKIAIOSFODNN7EXAMPLE ghp_" + body(36) + " password=" + kValue))),
              (std::vector<std::string>{"github-token", "aws-access-key"}));
    // The same secret on two added lines is reported twice.
    EXPECT_EQ(scan("@@ -1 +1,2 @@\n+password=" + kValue + "\n+password=" + kValue + "\n").size(), 2u);
}

TEST(SecretScan, AllowMarkerSilencesItsLineOnly) {
    const std::string diff =
        "@@ -1 +10,3 @@\n"
        "+password='" +
        kValue +
        "'  # tarnwick: allow-secret\n"
        "+password='" +
        kValue +
        "'  # Tarnwick: allow-secret\n"
        "+ghp_" +
        body(36) +
        " tarnwick: allow-secret\n"
        "+password='" +
        kValue + "'\n";
    const auto found = scan(diff);
    EXPECT_EQ(line_numbers(found), (Lines{11, 13}));
}

TEST(SecretScan, LineNumbersFollowTheHunkHeader) {
    const std::string added = "+token = \"" + kValue + "\"\n";
    const std::string diff =
        "diff --git a/app.py b/app.py\n"
        "index 83db48f..bf269f4 100644\n"
        "--- a/app.py\n"
        "+++ b/app.py\n" +
        added +  // before any hunk: no line
        "@@ -18,6 +20,7 @@ def connect():\n"
        " context\n"  // 20
        "-token = \"" +
        kValue + "\"\n" +                   // removed: neither counted nor reported
        added +                             // 21
        "\\ No newline at end of file\n" +  // not counted
        added +                             // 22
        "diff --git a/b.py b/b.py\n"        // not counted
        "+++ token = \"" +
        kValue + "\"\n" +                     // read as a header: counted, not scanned
        "\n" +                                // 24
        added +                               // 25
        "@@ not a hunk header @@\n" + added;  // no line again
    EXPECT_EQ(line_numbers(scan(diff)), (Lines{std::nullopt, 21, 22, 25, std::nullopt}));
}

TEST(SecretScan, HunkHeaderNumbersAreReadAsUnsigned32Bit) {
    struct Case {
        std::string header;
        Lines lines;  // of two added lines after it
    };
    const Case cases[] = {
        {"@@ -1,2 +20,3 @@", {20, 21}},
        {"@@ -1 +0007 @@", {7, 8}},
        {"@@ -1 +0 @@", {0, 1}},
        {"@@ -1 +4294967294 @@", {4294967294u, 4294967295u}},
        {"@@ -1 +4294967295 @@", {4294967295u, 4294967295u}},  // stays at the top
        {"@@ -1 +4294967296 @@", {std::nullopt, std::nullopt}},
        {"@@ -1 +99999999999999999999999999999 @@", {std::nullopt, std::nullopt}},
        {"@@ -1,2 @@", {std::nullopt, std::nullopt}},
        {"@@", {std::nullopt, std::nullopt}},
        {"@@ -1 +\xD9\xA3 @@ +5", {std::nullopt, std::nullopt}},  // an Arabic-Indic digit is a digit, not a number
        {"@@@ -1,2 -1,2 +30,3 @@@", {30, 31}},
    };
    for (const auto& c : cases) {
        const std::string diff = c.header + "\n+password=" + kValue + "\n+password=" + kValue + "\n";
        EXPECT_EQ(line_numbers(scan(diff)), c.lines) << c.header;
    }
}

TEST(SecretScan, LineEndsDoNotChangeTheFindings) {
    const std::string lf = "@@ -1,3 +5,4 @@\n context\n+password='" + kValue + "'\n-x\n+ghp_" + body(36) + "\n";
    std::string crlf;
    for (const char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const auto expected = scan(lf);
    ASSERT_EQ(line_numbers(expected), (Lines{6, 7}));
    EXPECT_EQ(scan(crlf), expected);
    // A carriage return alone does not end a line: the context line swallows the next one.
    EXPECT_EQ(line_numbers(scan("@@ -1 +5 @@\n x\r+password=" + kValue + "\n+password=" + kValue)), (Lines{6}));
}

TEST(SecretScan, MalformedDiffsAreScannedWithoutFailure) {
    struct Case {
        std::string name;
        std::string diff;
        std::size_t findings;
    };
    const std::string secret = "password=" + kValue;
    const std::string megabytes(4 << 20, 'x');
    const Case cases[] = {
        {"empty", "", 0},
        {"only line feeds", "\n\n\n", 0},
        {"lone markers", "+\n-\n@@\n\\\n+++\n---\n@", 0},
        {"invalid hunk header", "@@ -a,b +c,d @@\n+" + secret + "\n", 1},
        {"number beyond 32 bits", "@@ -1 +18446744073709551616 @@\n+" + secret + "\n", 1},
        {"no trailing line feed", "@@ -1 +1 @@\n+" + secret, 1},
        {"mixed line ends", "@@ -1 +1 @@\r\n+" + secret + "\n+" + secret + "\r\n\r\n+" + secret + "\r\r\n", 3},
        {"NUL bytes", "@@ -1 +1 @@\n+\0"s + secret + "\0\n+pass\0word="s + kValue, 1},
        {"bytes that are not UTF-8", "+\xFF\xFE" + secret + "\xC3\n+\xE2\x82", 1},
        {"megabytes before the secret", "+" + megabytes + " " + secret + "\n", 1},
        {"megabytes of value", "+password=" + megabytes + "\n", 1},
        {"megabytes of header", "@@ -1 +" + megabytes + " @@\n+" + secret + "\n", 1},
        {"megabytes without a line feed", megabytes + megabytes, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(scan(c.diff).size(), c.findings) << c.name;
}

TEST(SecretScan, NonAsciiTextFollowsPerlStyleRulesWhereRe2Can) {
    struct Case {
        std::string content;
        std::vector<std::string> rule_ids;
    };
    const Case cases[] = {
        // Word boundaries look at ASCII word characters only, so a token glued to a
        // non-ASCII letter is still reported.
        {"\xEB\xB9\x84\xEB\xB0\x80ghp_" + body(36), {"github-token"}},
        {"ghp_" + body(36) + "\xC3\xA9", {"github-token"}},
        // Case-insensitive keywords, with Unicode case folding (U+017F long s).
        {"PassWord=" + kValue, {"generic-secret"}},
        {"\xC5\xBF"
         "ecret=" +
             kValue,
         {"generic-secret"}},
        // A non-ASCII letter ends the value.
        {"token=abcdefgh\xC3\xA9ijklmnop", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(rule_ids(scan(one_added_line(c.content))), c.rule_ids) << c.content;
}

TEST(SecretScan, EveryUnicodeWhiteSpaceCharacterIsWhiteSpace) {
    const char* const white_space[] = {
        "\t",           "\n",           "\v",           "\f",           "\r",           " ",
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80",
    };
    for (const std::string ws : white_space) {
        EXPECT_EQ(redact("ab" + ws + ws + "cd" + ws), "...b cd") << ws;
        if (ws == "\n") continue;  // would split the diff line
        const auto found = scan(one_added_line("password" + ws + "=" + ws + kValue));
        EXPECT_EQ(rule_ids(found), std::vector<std::string>{"generic-secret"}) << ws;
        const auto account = scan(one_added_line("\"type\"" + ws + ":" + ws + "\"service_account\""));
        EXPECT_EQ(rule_ids(account), std::vector<std::string>{"gcp-service-account"}) << ws;
    }
    // Not white space: the zero-width space, and U+0084 beside the next-line control.
    EXPECT_EQ(redact("ab\xE2\x80\x8B"
                     "cd"),
              "...b\xE2\x80\x8B"
              "cd");
    EXPECT_EQ(redact("ab\xC2\x84"
                     "cd"),
              "...b\xC2\x84"
              "cd");
}

TEST(SecretScan, RedactKeepsAtMostTheLastFourCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "[redacted]"},
        {"abcd", "[redacted]"},
        {"  ab \t\n c  ", "[redacted]"},  // "ab c"
        {"abcde", "...bcde"},
        {"ab   cd", "...b cd"},
        {" \t-----BEGIN RSA PRIVATE KEY-----\r\n", "...----"},
        {"key \xEB\xB9\x84\xEB\xB0\x80\xEB\xB2\x88\xED\x98\xB8", "...\xEB\xB9\x84\xEB\xB0\x80\xEB\xB2\x88\xED\x98\xB8"},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "[redacted]"},
        {"x\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
         "...\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
        {"\x01\x02\0\x04\x05"s, "...\x02\0\x04\x05"s},
    };
    for (const auto& [text, snippet] : cases) EXPECT_EQ(redact(text), snippet) << text;
}

TEST(SecretScan, FindingsWriteThemselvesInKeyOrder) {
    const std::vector<SecretFinding> findings = {
        {.path = "a \"b\".env", .rule_id = "aws-access-key", .line_number = 4294967295u, .snippet = "...MPLE"},
        {.path = "a \"b\".env", .rule_id = "generic-secret", .line_number = std::nullopt, .snippet = "[redacted]"},
    };
    EXPECT_EQ(findings_json(findings),
              R"([{"path":"a \"b\".env","rule_id":"aws-access-key","line_number":4294967295,"snippet":"...MPLE"},)"
              R"({"path":"a \"b\".env","rule_id":"generic-secret","line_number":null,"snippet":"[redacted]"}])");
    EXPECT_EQ(findings_json({}), "[]");
}

TEST(SecretScan, ThreadsMayScanAtOnce) {
    const std::string diff = "@@ -1 +1,3 @@\n+ghp_" + body(36) + "\n+password=" + kValue + "\n+AKIAIOSFODNN7EXAMPLE\n";
    std::vector<std::vector<SecretFinding>> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&diff, &result] {
            for (int i = 0; i < 50; ++i) result = scan_unified_diff(diff, "p");
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& result : results)
        EXPECT_EQ(rule_ids(result), (std::vector<std::string>{"github-token", "generic-secret", "aws-access-key"}));
}

}  // namespace
}  // namespace tarnwick::secrets
