// The published protocol (docs/protocol.md and the two schemas) against the engine: the
// document and the request schema are regenerated from the command table and a real run
// and must equal the files; the response schema's table-made parts must be current, and
// every answer of the run must carry exactly its schema's members, in the schema's order.
// TARNWICK_UPDATE_DOCS=1 rewrites the files instead of comparing them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "docs/protocol_doc.hpp"
#include "docs/protocol_examples.hpp"
#include "support/test_support.hpp"

namespace tarnwick::test::docs {
namespace {

const fs::path kSource = TARNWICK_SOURCE_DIR;

bool updating() {
    const char* v = std::getenv("TARNWICK_UPDATE_DOCS");
    return v != nullptr && std::string(v) == "1";
}

const Examples& examples() {
    static const Examples run = run_examples();
    return run;
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

ordered_json kept_response_schema() {
    return ordered_json::parse(file_text(kSource / "docs/schema/response.schema.json"));
}

std::string schema_text(const ordered_json& schema) { return schema.dump(2, ' ', false) + "\n"; }

// Compares `wanted` with the file, or writes it there when updating.
void expect_file(const std::string& relative, const std::string& wanted) {
    const fs::path path = kSource / relative;
    if (updating()) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << wanted;
        return;
    }
    EXPECT_TRUE(file_text(path) == wanted)
        << relative << " differs from what the engine and the command table give; if the change is meant, "
        << "rewrite it with TARNWICK_UPDATE_DOCS=1 build/bin/tarnwick_tests --gtest_filter='ProtocolDoc.*'";
}

TEST(ProtocolDoc, DocumentMatchesTheEngine) {
    const auto response = with_table_enums(kept_response_schema());
    expect_file("docs/protocol.md", render_protocol_doc(examples(), request_schema(), response));
}

TEST(ProtocolDoc, SchemasFollowTheCommandTable) {
    expect_file("docs/schema/request.schema.json", schema_text(request_schema()));
    expect_file("docs/schema/response.schema.json", schema_text(with_table_enums(kept_response_schema())));
}

class MemberOrder {
public:
    explicit MemberOrder(const ordered_json& schema) : defs_(schema["$defs"]) {}

    void check(const ordered_json& value, const ordered_json& node, const std::string& where) {
        const ordered_json* s = &node;
        if (s->contains("$ref")) {
            const auto ref = (*s)["$ref"].get<std::string>();
            if (ref == "#") return;
            s = &defs_[ref.substr(ref.rfind('/') + 1)];
        }
        if (s->contains("anyOf")) {
            if (value.is_null()) return;
            for (const auto& alt : (*s)["anyOf"]) {
                if (!alt.contains("type") || alt["type"] != "null") return check(value, alt, where);
            }
        }
        if (value.is_object() && s->contains("properties")) {
            std::vector<std::string> got, wanted;
            for (const auto& [key, _] : value.items()) got.push_back(key);
            for (const auto& [key, _] : (*s)["properties"].items()) wanted.push_back(key);
            EXPECT_EQ(got, wanted) << "members of " << where;
            for (const auto& [key, member] : value.items()) {
                if ((*s)["properties"].contains(key)) check(member, (*s)["properties"][key], where + "." + key);
            }
        } else if (value.is_array() && s->contains("items")) {
            for (std::size_t i = 0; i < value.size(); ++i) check(value[i], (*s)["items"], where + "[]");
        }
    }

private:
    const ordered_json& defs_;
};

// The answer's shape by its status and result word.
std::string shape_of(const ordered_json& answer, const ordered_json& schema) {
    if (answer["status"] == "error") return "ErrorResponse";
    const auto& result = answer["result"];
    for (const auto& [name, def] : schema["$defs"].items()) {
        if (!def.contains("properties") || !def["properties"].contains("result")) continue;
        const auto& r = def["properties"]["result"];
        if (r.value("const", ordered_json()) == result) return name;
        if (r.contains("enum") && std::find(r["enum"].begin(), r["enum"].end(), result) != r["enum"].end()) return name;
    }
    return "";
}

TEST(ProtocolDoc, EveryAnswerHasItsSchemasMembersInOrder) {
    const auto schema = with_table_enums(kept_response_schema());
    MemberOrder order(schema);
    std::size_t checked = 0;
    for (const auto& line : examples().raw_answers) {
        auto answer = ordered_json::parse(line);
        if (answer.contains("request_id")) {  // a daemon envelope: its payload is an engine answer
            if (!answer.contains("payload") || !answer["payload"].is_object()) continue;
            answer = answer["payload"];
        }
        const auto shape = shape_of(answer, schema);
        ASSERT_FALSE(shape.empty()) << "no shape in the schema answers " << line;
        order.check(answer, ordered_json{{"$ref", "#/$defs/" + shape}}, shape);
        ++checked;
    }
    EXPECT_GE(checked, 30u);
}

TEST(ProtocolDoc, IndentingKeepsEveryTokenOfTheLine) {
    const std::string line = R"({"a":[],"b":{"c":"x,{y}:\"z\""},"a":[1,{}]})";
    const std::string expected =
        "{\n  \"a\": [],\n  \"b\": {\n    \"c\": \"x,{y}:\\\"z\\\"\"\n  },\n  \"a\": [\n    1,\n"
        "    {}\n  ]\n}";
    EXPECT_EQ(indent_json(line), expected);
}

}  // namespace
}  // namespace tarnwick::test::docs
