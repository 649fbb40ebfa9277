#pragma once
// The gate a command line passes before it runs: the command policy gives its class, which takes
// the place of the risk in the authorisation table, and the working folder's place decides
// whether to ask. A read- or write-class command that names a path outside every workspace root
// (`cat ~/.ssh/id_ed25519`, `cp x ~/.config/autostart/`) counts as outside even when it runs in
// the workspace; a high-class command is asked in the developer profile anyway.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "common/expected.hpp"
#include "policy/path_policy.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::process {

/// Allowed, or the Refused, Rejected, TimedOut or Unavailable error. When the user is asked,
/// the request is {tool, "Run `{command}` in {cwd} ({reason})", the command's class}.
asio::awaitable<Expected<void, ToolError>> authorize_command(const ToolContext& ctx, std::string tool,
                                                             std::string command, const policy::ResolvedPath& cwd);

}  // namespace quorvel::tools::process
