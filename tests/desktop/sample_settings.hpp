/*
 * Builds agent::Settings for the tray's tests from a fixed relay, the given roots and an optional
 * device record, with kDevice as the one sample device.
 */
#pragma once
// Settings records for the tray's tests.
#include <filesystem>
#include <optional>
#include <vector>

#include "agent/settings.hpp"

namespace quorvel::desktop {

inline const agent::DeviceRecord kDevice{"dev-1", "ada@example.com"};

inline agent::Settings settings_with(std::optional<agent::DeviceRecord> device,
                                     std::vector<std::filesystem::path> roots = {}) {
  agent::Settings settings;
  settings.relay = "https://relay.example";
  settings.roots = std::move(roots);
  settings.device = std::move(device);
  return settings;
}

}  // namespace quorvel::desktop
