// search_files' glob comes from the assistant and the paths from the disk: compiling and
// matching must never crash or hang, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/search/find_files.hpp"
#include "tools/search/name_glob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the pattern; the rest is the path to match.
  const std::size_t newline = input.find('\n');
  const std::string_view pattern = input.substr(0, newline);
  const std::string_view path = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  const std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);

  using namespace quorvel::tools::search;
  if (auto glob = NameGlob::compile(pattern)) {
    (void)glob->matches(path);
    (void)glob->matches(name);
  }
  if (auto matcher = build_name_matcher(pattern)) {
    if (const auto* substring = std::get_if<NameSubstring>(&*matcher)) {
      (void)lower_case(name).find(substring->lowered);
    }
  }
  return 0;
}
