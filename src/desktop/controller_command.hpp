#pragma once
// The controller's command queue: the tray, the status watcher and the sign-in task put commands
// in, the controller serves them one at a time in arrival order. Sending never blocks (the tray
// sends from the GUI thread); once the controller has ended, commands are dropped.
#include <cstdint>
#include <limits>
#include <memory>

#include "common/queue.hpp"

namespace quorvel::desktop {

enum class ControllerCommand : std::uint8_t { SettingsChanged, SignIn, SignOut, DeviceRemoved, Quit };

/// Unbounded in practice: its capacity is never reached by a user clicking.
using CommandQueue = common::BoundedQueue<ControllerCommand>;
using CommandQueuePtr = std::shared_ptr<CommandQueue>;

inline CommandQueuePtr make_command_queue() {
  return std::make_shared<CommandQueue>(std::numeric_limits<std::size_t>::max());
}

/// Puts `command` into the queue now; dropped silently when the queue is closed.
inline void send_command(CommandQueue& queue, ControllerCommand command) { queue.try_push(std::move(command)); }

}  // namespace quorvel::desktop
