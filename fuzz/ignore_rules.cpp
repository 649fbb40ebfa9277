// Ignore-file text and override globs come from the user's files and from the assistant: parsing
// and matching them must never crash or hang, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tools/fs/ignore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the path to match; the rest is the rules' text.
  const std::size_t newline = input.find('\n');
  const std::string_view path = input.substr(0, newline);
  const std::string_view rules_text =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  const std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);

  using namespace quorvel::tools::fs;
  const IgnoreRules rules = IgnoreRules::parse(rules_text);
  (void)rules.match(path, name, false);
  (void)rules.match(path, name, true);

  std::vector<std::string> globs;
  for (std::size_t start = 0; start < rules_text.size() && globs.size() < 64;) {
    const std::size_t end = std::min(rules_text.find('\n', start), rules_text.size());
    globs.emplace_back(rules_text.substr(start, end - start));
    start = end + 1;
  }
  if (auto overrides = OverrideSet::build(globs)) (void)overrides->decide(path, name, false);
  return 0;
}
