// search_content's pattern comes from the assistant and the text from the disk: the block
// search must report exactly the lines that matching each line on its own reports, whatever
// the pattern, and neither compiling nor searching may crash or hang.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/search/content_pattern.hpp"
#include "tools/search/line_searcher.hpp"

namespace {

using namespace quorvel::tools::search;

class Lines : public LineSink {
 public:
  bool on_match(std::uint64_t number, std::string_view line) override {
    seen.push_back(":" + std::to_string(number) + std::string(line));
    return true;
  }
  bool on_context(ContextKind, std::uint64_t number, std::string_view line) override {
    seen.push_back("-" + std::to_string(number) + std::string(line));
    return true;
  }
  std::vector<std::string> seen;
};

std::vector<std::string> search(int fd, std::size_t size, const ContentMatcher& matcher) {
  ::lseek(fd, 0, SEEK_SET);
  Lines lines;
  LineSearcher searcher(matcher, 1);
  searcher.search_file(fd, size, lines);
  return lines.seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the pattern; the rest is the file's text.
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view pattern = input.substr(0, newline);
  const std::string_view text = input.substr(newline + 1);

  auto matcher = compile_content_pattern(pattern, false, false);
  if (!matcher) return 0;
  static const int fd = ::memfd_create("search_pattern", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return 0;
  ContentMatcher by_line = *matcher;
  by_line.by_line = true;
  if (search(fd, text.size(), *matcher) != search(fd, text.size(), by_line)) __builtin_trap();
  return 0;
}
