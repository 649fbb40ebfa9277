#pragma once
// Typing into a process's boxes on the test display as a keyboard would: xdotool through XTEST.
// Xvfb runs no window manager, so a box is focused before the keys are typed. Every wait here has
// its own limit, well under ctest's, and a failure says what was waited for: a box that never
// showed, or one that was still open after its keys.
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::test {

/// Runs a command with its standard output on /dev/null; its exit code, -1 when it did not run
/// or ended by a signal.
int run_quietly(std::vector<std::string> argv);

/// Whether a window of process `pid` titled exactly `title` is mapped now.
bool box_shown(pid_t pid, const std::string& title);

/// Waits at most `limit` until the box titled exactly `title` is mapped (or, with `shown` false,
/// until it is not).
::testing::AssertionResult wait_for_box(pid_t pid, const std::string& title, std::chrono::milliseconds limit,
                                        bool shown = true);

/// The ids of the windows of process `pid` titled exactly `title` that are mapped now.
std::vector<std::string> shown_boxes(pid_t pid, const std::string& title);

/// Answers the box in window `id` (one of shown_boxes(pid, title)): focuses it and types `keys`.
/// Keys typed before a box could take them (a busy machine) are lost, so a box still shown a few
/// seconds later is focused and typed at again, a few times. Success once that window has gone.
::testing::AssertionResult answer_window(pid_t pid, const std::string& title, const std::string& id,
                                         const std::string& keys);

/// Answers the box titled exactly `title` (the first one listed, when there are several): waits at
/// most `appear` for it, then as answer_window.
::testing::AssertionResult answer_box(pid_t pid, const std::string& title, const std::string& keys,
                                      std::chrono::milliseconds appear = std::chrono::seconds(30));

}  // namespace quorvel::test
