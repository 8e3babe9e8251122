#include <gtest/gtest.h>

#include "ipc/handler.hpp"
#include "ipc/protocol.hpp"

namespace tarnwick::ipc {
namespace {

std::string answer_line(std::string diff_text, std::string path_hint) {
    const auto response = handle(SecretScanDiff{std::move(diff_text), std::move(path_hint)});
    EXPECT_TRUE(std::holds_alternative<SecretScanResponse>(response));
    const auto encoded = encode_response(response);
    EXPECT_TRUE(encoded.has_value());
    return encoded.value_or("");
}

TEST(HandlerSecretScan, AnswersWithThePathHintAndTheFindings) {
    const std::string diff =
        "--- a/config/db.py\n+++ b/config/db.py\n@@ -19,2 +20,3 @@\n"
        " import os\n"
        "+password = \"abcdefghij0123456789\"\n"
        "+password = \"abcdefghij0123456789\"  # tarnwick: allow-secret\n";
    EXPECT_EQ(answer_line(diff, "config/db.py"),
              R"({"status":"ok","result":"secret_scan_diff","path_hint":"config/db.py","findings":[)"
              R"({"path":"config/db.py","rule_id":"generic-secret","line_number":21,"snippet":"...6789"}]})");
}

TEST(HandlerSecretScan, AnswersEvenWhenThereIsNothingToFind) {
    EXPECT_EQ(answer_line("", ""), R"({"status":"ok","result":"secret_scan_diff","path_hint":"","findings":[]})");
    EXPECT_EQ(answer_line("+AKIAIOSFODNN7EXAMPLE", "\xED\x95\x9C.txt"),
              R"({"status":"ok","result":"secret_scan_diff","path_hint":")"
              "\xED\x95\x9C.txt"
              R"(","findings":[{"path":")"
              "\xED\x95\x9C.txt"
              R"(","rule_id":"aws-access-key","line_number":null,"snippet":"...MPLE"}]})");
}

}  // namespace
}  // namespace tarnwick::ipc
