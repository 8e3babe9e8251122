// Where results and failures go: failures as one line on standard error, engine answers
// (with --json) as one compact line on standard output, exactly as the engine writes them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "ipc/protocol.hpp"

namespace tarnwick::cli {

// "error: <message>" on standard error, one line whatever the message holds.
void print_error(std::string_view message);
// print_error, then the exit status for a failure (1) or for a command used wrongly (2).
int failure(std::string_view message);
int usage_error(std::string_view message);
// An operation's failure text for a person: a bare system text ("Not a directory (os error
// 20)"), which the engine's answer carries as it is, gets "<operation> <path>: " in front so
// that the line says where; the engine's own texts already say what went wrong and stay.
std::string where_failed(std::string_view operation, const std::filesystem::path& path, std::string_view message);
// "warning: <message>" on standard error, one line.
void print_warning(std::string_view message);

// The engine's answer as the engine prints it. An error answer also puts its message on
// standard error; the exit status says which it was.
int print_engine_response(const ipc::EngineResponse& response);

// The failure text of an error answer, or null for a success.
const ipc::ErrorResponse* error_of(const ipc::EngineResponse& response);

}  // namespace tarnwick::cli
