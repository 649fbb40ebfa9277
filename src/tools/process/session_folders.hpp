#pragma once
// Where a session's shell is now. A shell's folder moves with every `cd`, and a shell started
// from it (`bash`, typed into the session) moves on its own, so the folder fixed at start says
// nothing about where a typed line will run. The live folders are read from /proc: the leader's
// and those of every other live process of its session (only they can read the session's
// terminal). A typed line is judged against each of them.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace quorvel::tools::process {

/// The current folders (/proc/PID/cwd) of the session led by `leader` and of every live process
/// in that session, without repeats, the leader's first. Nothing when the leader is gone (or
/// waits to be reaped), leads no session, or when any folder cannot be read or was removed: the
/// caller then counts the line as outside. Reads /proc: call it off the runtime.
std::optional<std::vector<std::filesystem::path>> session_folders(pid_t leader);

}  // namespace quorvel::tools::process
