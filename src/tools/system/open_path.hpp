#pragma once
// open_path: shows a file, a folder or an http(s) address to the user with its default
// application. A path is checked by the path policy and must exist; its risk is the higher of
// what its name and mode say (open_path_risk) and what its contents say (content_type_risk):
// the opener picks the program by the content type it sniffs, not by the name. An address is
// always put to the gate as a write.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>

#include "tools/tool.hpp"

namespace quorvel::tools::system {

/// The risk of opening an existing path. On Linux a default application can run what it opens
/// (a launcher, a script, a package) without the command policy ever seeing it, so besides the
/// names that run code on Windows every non-folder with an execute bit and the names of Linux
/// launchers, scripts and packages are high risk. The extension is the text after the file
/// name's last "." (none when that "." is its first character), compared in ASCII lower case.
Risk open_path_risk(const std::filesystem::path& path, bool executable_file);

/// The risk of opening a file of this content type. High for what can run: a type GIO's
/// g_content_type_can_be_executable accepts (plain text aside: GIO counts every text as possibly
/// executable because of the execute bit, which open_path_risk judges), a program, a script, a
/// launcher, a package or an installer, whatever the file is named; high too for a type GIO
/// cannot tell (unknown or empty). Write otherwise.
Risk content_type_risk(const std::string& type);

/// The handler of open_path.
asio::awaitable<ToolCallResult> open_path_call(const ToolContext& ctx, json arguments);

/// Adds the open_path definition to the registry.
void open_path_definition(ToolRegistry& registry);

}  // namespace quorvel::tools::system
