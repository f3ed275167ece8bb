#include "main/startup_line.hpp"

#include "common/log.hpp"

namespace tavrinel {

std::string startup_message(std::uint16_t ui_port, std::uint16_t mcp_port) {
    return "Tavrinel UI http://127.0.0.1:" + std::to_string(ui_port) + " \u2014 private MCP http://127.0.0.1:" +
           std::to_string(mcp_port) + "/mcp";
}

void log_startup_line(std::uint16_t ui_port, std::uint16_t mcp_port) {
    log_info("tavrinel", startup_message(ui_port, mcp_port));
}

}  // namespace tavrinel
