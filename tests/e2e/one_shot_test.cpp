// The engine executable in one-shot mode: whatever arrives on standard input, exactly
// one JSON line comes out and the process exits with status 0.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "support/test_support.hpp"

namespace tarnwick::test {
namespace {

// Checks the one-shot contract: exit status 0, nothing on stderr, and output whose only newline is
// its last byte, meaning exactly one line; only then is that line parsed.
nlohmann::json one_line(const EngineRun& run) {
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.err.empty()) << run.err;
    EXPECT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), '\n');
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "more than one line";
    return nlohmann::json::parse(run.out);
}

TEST(OneShot, EngineInfoAnswersOneLine) {
    const auto r = one_line(run_engine("{\"command\":\"engine_info\"}\n"));
    EXPECT_EQ(r["status"], "ok");
    EXPECT_EQ(r["result"], "engine_info");
    // The engine_info answer has 16 top-level keys, status and result among them.
    EXPECT_EQ(r.size(), 16u);
}

TEST(OneShot, BadInputGetsExactlyOneErrorLine) {
    struct Case {
        std::string input;
        const char* code;
        std::string message_prefix;
    };
    // Invalid UTF-8 is refused as STDIN_READ_FAILED, while every other case fails as INVALID_JSON;
    // 300 ones parse as a float, 1.1111111111111112e299, that cannot name a command, and the NUL
    // case is a 26-byte string that keeps the NUL byte.
    const Case cases[] = {
        {"", "INVALID_JSON", "EOF while parsing a value at line 1 column 0"},
        {"{}", "INVALID_JSON", "missing field `command`"},
        {"{\"command\":\"engine_info\"}{\"command\":\"engine_info\"}", "INVALID_JSON", "trailing characters"},
        {"\xff\xfe{}", "STDIN_READ_FAILED", "stream did not contain valid UTF-8"},
        {"{\"command\":\"engine_info\",\"x\":\"\xc3\x28\"}", "STDIN_READ_FAILED", "stream did not contain valid UTF-8"},
        {std::string(200000, '['), "INVALID_JSON", "recursion limit exceeded"},
        {"[" + std::string(5000000, '1') + "]", "INVALID_JSON", "number out of range"},
        {"[" + std::string(300, '1') + "]", "INVALID_JSON",
         "invalid type: floating point `1.1111111111111112e299`, expected variant identifier"},
        {"{\"command\":\"checkpoint_prune\",\"root\":\"/r\",\"keep_latest\":1" + std::string(400, '0') + "}",
         "INVALID_JSON", "number out of range"},
        {std::string("{\"command\":\"engine_info\"\0}", 26), "INVALID_JSON", "expected `,` or `}`"},
    };
    for (const auto& c : cases) {
        const auto r = one_line(run_engine(c.input));
        EXPECT_EQ(r["status"], "error") << c.input.substr(0, 60);
        EXPECT_EQ(r["code"], c.code) << c.input.substr(0, 60);
        // rfind starting at position 0 returns 0 only when the message begins with the expected
        // prefix.
        EXPECT_EQ(r["message"].get<std::string>().rfind(c.message_prefix, 0), 0u)
            << c.input.substr(0, 60) << " -> " << r["message"];
    }
}

TEST(OneShot, SeveralMegabyteRequestIsDecodedWhole) {
    const std::string diff(6 * 1024 * 1024, 'x');
    // The 6 MiB padding field is decoded without being rejected, and engine_info still answers.
    const auto r = one_line(run_engine("{\"command\":\"engine_info\",\"padding\":\"" + diff + "\"}"));
    EXPECT_EQ(r["result"], "engine_info");
}

// The whole input is read either way, so the client's write completes and it finds the
// answer; past the limit nothing of it is kept.
TEST(OneShot, RequestsAreBoundedAtSixtyFourMebibytes) {
    // 64 << 20 is 67108864 bytes, the figure quoted in the error message below.
    constexpr std::size_t limit = std::size_t{64} << 20;
    const std::string request = "{\"command\":\"engine_info\"}";
    // Padding the request with spaces to exactly the limit still gets an answer.
    const auto at_limit = one_line(run_engine(request + std::string(limit - request.size(), ' ')));
    EXPECT_EQ(at_limit["result"], "engine_info");
    // One byte over the limit and a full extra limit over it both fail with the same message.
    for (const std::size_t over : {std::size_t{1}, limit}) {
        const auto r = one_line(run_engine(request + std::string(limit - request.size() + over, ' ')));
        EXPECT_EQ(r["code"], "STDIN_READ_FAILED");
        EXPECT_EQ(r["message"], "request is longer than 67108864 bytes");
    }
}

TEST(OneShot, ArgumentsOtherThanDaemonModeStillReadStandardInput) {
    // Every argument list here, including those that contain `--daemon`, still yields one answer
    // read from standard input.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--daemon"}, {"--daemon", "--root"}, {"--root", "/p", "--daemon"}, {"x", "--daemon", "--root", "/p"}}) {
        const auto r = one_line(run_engine("{\"command\":\"engine_info\"}", args));
        EXPECT_EQ(r["result"], "engine_info");
    }
}

}  // namespace
}  // namespace tarnwick::test
