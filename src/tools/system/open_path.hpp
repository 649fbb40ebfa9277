#pragma once
// open_path: shows a file, a folder or an http(s) address to the user with its default
// application. A path is checked by the path policy and must exist; its risk comes from its name
// and mode (see open_path_risk); an address is always put to the gate as a write.
#include <boost/asio/awaitable.hpp>

#include <filesystem>

#include "tools/tool.hpp"

namespace quorvel::tools::system {

/// The risk of opening an existing path. On Linux a default application can run what it opens
/// (a launcher, a script, a package) without the command policy ever seeing it, so besides the
/// names that run code on Windows every non-folder with an execute bit and the names of Linux
/// launchers, scripts and packages are high risk. The extension is the text after the file
/// name's last "." (none when that "." is its first character), compared in ASCII lower case.
Risk open_path_risk(const std::filesystem::path& path, bool executable_file);

/// The handler of open_path.
asio::awaitable<ToolCallResult> open_path_call(const ToolContext& ctx, json arguments);

/// Adds the open_path definition to the registry.
void open_path_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::system
