#pragma once
// Whole decimal numbers read from text that other programs write (/proc, git, the environment):
// the text must be the number and nothing else.
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace quorvel::common {

template <class N>
std::optional<N> parse_number(std::string_view text) {
  N value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace quorvel::common
