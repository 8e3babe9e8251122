// The command table drives the reader: every command and every field of the table is read
// as the table says, whatever its position.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/command_table.hpp"
#include "ipc/daemon_protocol.hpp"
#include "ipc/protocol.hpp"

namespace tarnwick::ipc {
namespace {

using nlohmann::ordered_json;

// A valid value of each kind, and one of the wrong JSON type.
ordered_json good_value(FieldType type) {
    // Every kind not named here gets the string "/some/root" as its valid value.
    switch (type) {
        case FieldType::U64:
        case FieldType::OptionalU64: return 7;
        case FieldType::Bool: return true;
        case FieldType::Texts:
        case FieldType::Paths:
        case FieldType::OptionalTexts: return ordered_json::array({"a/b.txt"});
        default: return "/some/root";
    }
}

// Number, boolean and list kinds get a string, and every other kind gets the number 3, so each
// field always gets a value of the wrong JSON type.
ordered_json wrong_value(FieldType type) {
    switch (type) {
        case FieldType::Bool:
        case FieldType::U64:
        case FieldType::OptionalU64:
        case FieldType::Texts:
        case FieldType::Paths:
        case FieldType::OptionalTexts: return "text";
        default: return 3;
    }
}

ordered_json full_request(const CommandSpec& c) {
    // Builds a request with every field of the table set to a valid value, keyed by its name after
    // "command".
    ordered_json request = {{"command", c.name}};
    for (const auto& f : c.fields) request[std::string(f.name)] = good_value(f.type);
    return request;
}

TEST(CommandTable, EveryCommandDecodesToItsOwnAlternative) {
    const auto table = command_table();
    // Alternative i of EngineRequest must come from the table's entry i, so the table and the
    // variant need the same count and order, and command_names must follow that order too.
    ASSERT_EQ(table.size(), std::variant_size_v<EngineRequest>);
    for (std::size_t i = 0; i < table.size(); ++i) {
        auto decoded = decode_request(full_request(table[i]).dump());
        ASSERT_TRUE(decoded) << table[i].name << ": " << decoded.error();
        EXPECT_EQ(decoded->index(), i) << table[i].name;
        EXPECT_EQ(command_names()[i], table[i].name);
    }
}

TEST(CommandTable, EveryRequiredFieldIsRequiredAndEveryOptionalOneMayBeLeftOut) {
    for (const auto& c : command_table()) {
        for (const auto& f : c.fields) {
            auto request = full_request(c);
            // Only one field is left out at a time, so any failure is caused by that field alone.
            request.erase(std::string(f.name));
            auto decoded = decode_request(request.dump());
            if (is_required(f.type)) {
                ASSERT_FALSE(decoded) << c.name << " without " << f.name;
                // rfind at position 0 is a prefix test: the error must begin with "missing field
                // `<name>`".
                EXPECT_EQ(decoded.error().rfind("missing field `" + std::string(f.name) + "`", 0), 0u)
                    << decoded.error();
            } else {
                EXPECT_TRUE(decoded) << c.name << " without " << f.name << ": " << decoded.error();
            }
        }
    }
}

TEST(CommandTable, EveryFieldRefusesTheWrongJsonTypeAndNullWhereNotNullable) {
    for (const auto& c : command_table()) {
        for (const auto& f : c.fields) {
            auto request = full_request(c);
            request[std::string(f.name)] = wrong_value(f.type);
            auto decoded = decode_request(request.dump());
            ASSERT_FALSE(decoded) << c.name << "." << f.name;
            // A field of the wrong type must fail with a message that begins with "invalid type:
            // ", whichever command it belongs to.
            EXPECT_EQ(decoded.error().rfind("invalid type: ", 0), 0u) << decoded.error();

            request[std::string(f.name)] = nullptr;
            // After the wrong value, the same field is set to null. Decoding must succeed exactly
            // when is_nullable holds for its type.
            EXPECT_EQ(bool(decode_request(request.dump())), is_nullable(f.type)) << c.name << "." << f.name << " null";
        }
    }
}

TEST(CommandTable, DaemonServesEngineInfoItsOwnTwoAndTheMarkedCommandsInTableOrder) {
    // The daemon's list is exact and ordered: engine_info, then its own two commands, then the
    // marked commands in table order.
    const std::vector<std::string_view> expected = {"engine_info",
                                                    "engine_version",
                                                    "shutdown",
                                                    "checkpoint_create",
                                                    "checkpoint_list",
                                                    "checkpoint_restore",
                                                    "checkpoint_diff",
                                                    "checkpoint_restore_preview",
                                                    "checkpoint_restore_files_preview",
                                                    "checkpoint_restore_files_safe",
                                                    "checkpoint_restore_suggestions",
                                                    "checkpoint_prune",
                                                    "retention_apply",
                                                    "backup_db_viewer_inspect",
                                                    "backup_db_maintenance",
                                                    "backup_graph_summary",
                                                    "project_scan"};
    EXPECT_EQ(daemon_command_names(), expected);
}

TEST(CommandTable, OkAnswersNameOnlyMembersOfTheOkShape) {
    const std::vector<std::string_view> ok_members = {
        "checkpoint_id", "created_at",   "message", "file_count", "total_size_bytes", "files",       "checkpoints",
        "pruned_count",  "pruned_bytes", "diff",    "preview",    "restored_count",   "suggestions", "legacy_notice"};
    for (const auto& c : command_table()) {
        // Every command must name at least one result.
        EXPECT_FALSE(c.results.empty()) << c.name;
        if (c.shape != AnswerShape::Ok) {
            // Only Ok-shaped answers may fill members, and only members from the list above.
            EXPECT_TRUE(c.filled.empty()) << c.name;
            continue;
        }
        for (auto member : c.filled) {
            EXPECT_NE(std::find(ok_members.begin(), ok_members.end(), member), ok_members.end())
                << c.name << ": " << member;
        }
    }
}

}  // namespace
}  // namespace tarnwick::ipc
