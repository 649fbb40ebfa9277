#pragma once
// Desktop-entry files (the freedesktop Desktop Entry format) for the menu entry with its
// Uninstall action and for the autostart file. A path is arbitrary bytes: it must never change
// what runs or add keys, so every value is escaped the way the format requires.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::desktop {

/// A value of type string: backslash, line feed, carriage return and tab escaped (\\, \n, \r, \t),
/// so a value can never end its line. Bytes that are not UTF-8 become U+FFFD (the format's
/// values are UTF-8).
std::string escape_entry_string(std::string_view value);

/// One argument of an Exec key, before string escaping: always in double quotes, with `"`, `` ` ``,
/// `$` and `\` escaped by a backslash inside them and every `%` doubled (no field code can appear).
std::string quote_exec_argument(std::string_view argument);

/// The whole Exec value as it is written in the file: each argument quoted, joined by spaces, then
/// escaped as a string value.
std::string exec_value(std::span<const std::string> arguments);

}  // namespace quorvel::desktop
