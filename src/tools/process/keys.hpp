#pragma once
// The keys process_send can press after its text, and the bytes a terminal receives for each.
#include <array>
#include <cstdint>
#include <string_view>

#include "tools/args.hpp"

namespace quorvel::tools::process {

enum class Key : std::uint8_t { Enter, Tab, Escape, Backspace, Up, Down, Left, Right, CtrlC, CtrlD, CtrlZ };

/// The bytes the key sends: CR, HT, ESC, DEL, the cursor sequences ESC [ A/B/D/C, ^C, ^D, ^Z.
std::string_view key_bytes(Key key);

}  // namespace quorvel::tools::process

namespace quorvel::tools {

template <>
struct EnumSpec<process::Key> {
  static constexpr std::string_view name = "Key";
  static constexpr std::string_view description = "A key that cannot be typed as text.";
  static constexpr std::array<EnumValue<process::Key>, 11> values = {{
      {process::Key::Enter, "enter"},
      {process::Key::Tab, "tab"},
      {process::Key::Escape, "escape"},
      {process::Key::Backspace, "backspace"},
      {process::Key::Up, "up"},
      {process::Key::Down, "down"},
      {process::Key::Left, "left"},
      {process::Key::Right, "right"},
      {process::Key::CtrlC, "ctrl_c"},
      {process::Key::CtrlD, "ctrl_d"},
      {process::Key::CtrlZ, "ctrl_z"},
  }};
};

}  // namespace quorvel::tools
