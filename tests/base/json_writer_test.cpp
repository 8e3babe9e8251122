/*
 * Checks string escaping, float formatting, key order for free-form JSON values, and the member
 * order and commas of records that are built call by call through JsonWriter.
 */
#include "base/json_writer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarnwick::base {
namespace {

TEST(JsonWriter, EscapesOnlyWhatTheProtocolEscapes) {
    std::string out;
    append_json_string(out, "q\" b\\ \b\f\n\r\t \x01\x1f /\xC3\xA9");
    EXPECT_EQ(out, R"("q\" b\\ \b\f\n\r\t \u0001\u001f /)"
                   "\xC3\xA9\"");
}

TEST(JsonWriter, BytesThatAreNotUtf8StillGiveValidJson) {
    std::string out;
    // The stray byte 0xFF becomes U+FFFD (EF BF BD), so the output stays valid UTF-8 and valid
    // JSON.
    append_json_string(out, "a\xFF\"b");
    EXPECT_EQ(out, "\"a\xEF\xBF\xBD\\\"b\"");
}

TEST(JsonWriter, FloatTextIsShortestReadBackForm) {
    // Whole numbers keep a ".0", as in 100.0 and 1e15. Exponent form starts at 1e16 and at 1e-6,
    // while 1e-5 is still written out as 0.00001.
    const std::pair<double, const char*> cases[] = {
        {1.5, "1.5"},
        {100.0, "100.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e30, "1e30"},
        {1.5e-7, "1.5e-7"},
        {0.001, "0.001"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {123456789.125, "123456789.125"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.8446744073709552e19, "1.8446744073709552e19"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(float_text(value), text) << text;
}

TEST(JsonWriter, FreeFormObjectsComeOutWithSortedKeysAndNestedOrder) {
    const auto v = nlohmann::json::parse(R"({"schema_version":1,"active_intent":{"z":[1,"a"],"b":null}})");
    JsonWriter w;
    w.value(v);
    // Object keys come out sorted at every nesting level, while arrays keep their element order.
    EXPECT_EQ(w.str(), R"({"active_intent":{"b":null,"z":[1,"a"]},"schema_version":1})");
}

TEST(JsonWriter, RecordsKeepTheirDeclaredOrderAndCommas) {
    JsonWriter w;
    w.begin_object();
    w.key("z").u64(1);
    w.key("a").begin_array();
    w.string("x");
    w.null();
    w.end_array();
    // raw_members pastes ready-made members, and the writer still puts the separating comma in
    // front of them.
    w.raw_members(R"("m":true,"n":false)");
    w.end_object();
    EXPECT_EQ(w.str(), R"({"z":1,"a":["x",null],"m":true,"n":false})");
}

}  // namespace
}  // namespace tarnwick::base
