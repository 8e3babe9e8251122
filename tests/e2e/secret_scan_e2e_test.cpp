// secret_scan_diff through the engine executable: the diff arrives as a JSON string, so
// escapes such as \u0000, \r and \u00a0 reach the scanner as the characters they stand for.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "support/test_support.hpp"

namespace tarnwick::test {
namespace {

// The response line without its line feed.
std::string scan_request(const std::string& diff_json, const std::string& path_hint) {
    const auto run = run_engine("{\"command\":\"secret_scan_diff\",\"diff_text\":" + diff_json +
                                ",\"path_hint\":" + json_quote(path_hint) + "}");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.err.empty()) << run.err;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
    return run.out.substr(0, run.out.find('\n'));
}

TEST(SecretScanEndToEnd, FindingsOfAnEscapedDiffComeBackRedacted) {
    // Line 20: CRLF and a no-break space before the value; a removed line with a key;
    // line 21: a NUL before the keyword; line 22: allowed.
    const std::string diff_json = R"("--- a/.env\r\n+++ b/.env\r\n@@ -19,1 +20,3 @@\r\n)"
                                  R"(+password =\u00a0'abcdefghij0123456789'\r\n)"
                                  R"(-AKIAIOSFODNN7EXAMPLE\n)"
                                  R"(+\u0000token: zyxwvutsrqponmlk\n)"
                                  R"(+AKIAIOSFODNN7EXAMPLE # tarnwick: allow-secret")";
    const std::string path = "config/\xED\x95\x9C.env";
    EXPECT_EQ(scan_request(diff_json, path),
              R"({"status":"ok","result":"secret_scan_diff","path_hint":")" + path +
                  R"(","findings":[)"
                  R"({"path":")" +
                  path +
                  R"(","rule_id":"generic-secret","line_number":20,"snippet":"...6789"},)"
                  R"({"path":")" +
                  path + R"(","rule_id":"generic-secret","line_number":21,"snippet":"...nmlk"}]})");
}

TEST(SecretScanEndToEnd, SeveralMegabyteLineIsScanned) {
    const std::string diff_json =
        "\"@@ -1 +1 @@\\n+" + std::string(5 << 20, 'x') + " ghp_" + std::string(36, 'a') + "\"";
    const auto r = nlohmann::json::parse(scan_request(diff_json, "big.min.js"));
    ASSERT_EQ(r["findings"].size(), 1u);
    EXPECT_EQ(r["findings"][0]["rule_id"], "github-token");
    EXPECT_EQ(r["findings"][0]["line_number"], 1);
    EXPECT_EQ(r["findings"][0]["snippet"], "...aaaa");
}

}  // namespace
}  // namespace tarnwick::test
