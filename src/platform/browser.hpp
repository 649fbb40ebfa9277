#pragma once
// Opening an address in the user's web browser.
#include <string>

#include "common/error.hpp"
#include "common/expected.hpp"

namespace quorvel::platform {

/// Opens `address` in the browser and waits until the launcher reports: the first command of
/// $BROWSER that starts (a ":"-separated list of commands; each is split at spaces, "%s" in an
/// argument stands for the address, else the address is appended as the last argument), else the
/// desktop's default handler for the address (GIO). The address is always passed as one argument
/// of a directly started program, never through a shell. Blocks: call it on the blocking pool.
Expected<void, common::Error> open_in_browser(const std::string& address);

}  // namespace quorvel::platform

#include <filesystem>

namespace quorvel::platform {

/// Opens a local folder or file with the desktop's default application for it (GIO), as a file://
/// address. Waits only until the launcher reports.
Expected<void, common::Error> open_with_default_app(const std::filesystem::path& path);

}  // namespace quorvel::platform
