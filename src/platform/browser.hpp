#pragma once
// Opening an address in the user's web browser, and a file or folder with its default application.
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

/// Opens the file or folder at the absolute `path` with the desktop's default application for
/// `content_type` (the type the caller judged the item by; "inode/directory" for a folder) and
/// waits until the launcher reports. The path reaches the application as one argument, never
/// through a shell. Blocks: call it on the blocking pool.
Expected<void, common::Error> open_with_default_app(const std::string& path, const std::string& content_type);

}  // namespace quorvel::platform
