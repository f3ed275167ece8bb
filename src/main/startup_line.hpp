// The one INFO line that tells where the engine is listening.
#pragma once

#include <cstdint>
#include <string>

namespace tavrinel {

std::string startup_message(std::uint16_t ui_port, std::uint16_t mcp_port);
void log_startup_line(std::uint16_t ui_port, std::uint16_t mcp_port);

}  // namespace tavrinel
