#pragma once
// The user's Trash (the freedesktop Trash, through GIO): moving an item there so that it can be
// restored.
#include <filesystem>
#include <string>

#include "common/expected.hpp"

namespace quorvel::platform {

/// Moves the file or directory at `path`, with everything in it, to the Trash that serves it
/// (the home Trash for the home file system, else the volume's own). Never deletes: where no
/// Trash can take the item (a system-internal mount such as a tmpfs, a volume without a usable
/// Trash folder) the call fails and the item stays where it is. The error is GIO's message.
/// Blocking; safe on any thread. GLib reads the XDG folders once per process.
Expected<void, std::string> move_to_trash(const std::filesystem::path& path);

}  // namespace quorvel::platform
