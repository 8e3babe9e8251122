#include "ipc/command_table.hpp"
#include "ipc/daemon_protocol.hpp"
#include "ipc/protocol.hpp"

namespace tarnwick::ipc {

const std::vector<std::string_view>& command_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto& command : command_table()) out.push_back(command.name);
        return out;
    }();
    return names;
}

// engine_info, then the daemon's own two, then the daemon's share of the table in table
// order: the order its diagnostics have always listed them in.
const std::vector<std::string_view>& daemon_command_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out = {command_table().front().name, "engine_version", "shutdown"};
        for (const auto& command : command_table().subspan(1)) {
            if (command.daemon) out.push_back(command.name);
        }
        return out;
    }();
    return names;
}

}  // namespace tarnwick::ipc
