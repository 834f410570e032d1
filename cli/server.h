#pragma once
// server: the always-on server's command and the small rules it settles its
// settings by.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/lib.h"
#include "host/host.h"

namespace kestrin_cli {

// Text with leading and trailing Unicode white space removed (valid UTF-8).
std::string trim_white(std::string_view text);

// The device name: the given name trimmed, else the host name (when valid
// UTF-8) trimmed, "Kestrin Server" when that leaves nothing.
std::string server_name(const std::optional<std::string>& given,
                        const std::optional<std::string>& host_name);

// The console port from KESTRIN_SETUP_PORT: a decimal number of 0 to 65535,
// one "+" allowed in front; 47111 for anything else or when it is unset.
std::uint16_t console_port(const char* value);

// The canonical NAS folder, or why it cannot be used: it must be there, be
// a folder, and neither be nor lie in nor hold the server's data folder
// (the parent of `folders`).
std::expected<std::filesystem::path, std::string> nas_check(const std::filesystem::path& nas,
                                                            const std::filesystem::path& folders);

// Runs the server until `halt` is set; the form without it stops at SIGINT
// or SIGTERM.
Result<int> execute_server(const Command::Server& server, Writer& out, Writer& err,
                           const std::atomic<bool>& halt);
Result<int> execute_server(const Command::Server& server, Writer& out, Writer& err);

// Starts the server's web console for the vault host.
kestrin_host::ConsoleStarter console_starter();

}  // namespace kestrin_cli
