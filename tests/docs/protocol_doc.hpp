// What is published for front-end developers, derived from the command table: the request
// schema, the parts of the response schema the table decides (the `result` words of each
// shape and the error codes), and the protocol document with the scenario's examples.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "docs/protocol_examples.hpp"
#include "ipc/command_table.hpp"

namespace tarnwick::test::docs {

using ordered_json = nlohmann::ordered_json;

// The response schema's name for a success shape ("OkResponse", ...).
std::string_view shape_name(ipc::AnswerShape shape);

// The request schema, whole.
ordered_json request_schema();

// `schema` (the response schema as kept in the repository) with the `result` enums of
// every success shape and the list of error codes set from the command table.
ordered_json with_table_enums(ordered_json schema);

// The protocol document.
std::string render_protocol_doc(const Examples& examples, const ordered_json& request, const ordered_json& response);

// `text` (one compact JSON line) indented by two spaces per level, token for token, so a
// line that holds a key twice is shown as it is.
std::string indent_json(std::string_view text);

}  // namespace tarnwick::test::docs
