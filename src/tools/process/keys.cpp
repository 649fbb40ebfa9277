/*
 * Maps each Key to the bytes a terminal receives for it; every case returns a view of a string
 * literal, so the view stays valid for the whole program.
 */
#include "tools/process/keys.hpp"

namespace quorvel::tools::process {

std::string_view key_bytes(Key key) {
  switch (key) {
    case Key::Enter: return "\r";
    case Key::Tab: return "\t";
    case Key::Escape: return "\x1b";
    case Key::Backspace: return "\x7f";
    case Key::Up: return "\x1b[A";
    case Key::Down: return "\x1b[B";
    case Key::Left: return "\x1b[D";
    case Key::Right: return "\x1b[C";
    case Key::CtrlC: return "\x03";
    case Key::CtrlD: return "\x04";
    case Key::CtrlZ: return "\x1a";
  }
  // Reached only for a value outside the enumerators, which yields an empty view.
  return {};
}

}  // namespace quorvel::tools::process
