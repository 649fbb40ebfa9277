// The block-wise content searcher against a line-by-line oracle: random files that span several
// read blocks (lines cut by block ends, a line longer than a block), random patterns (anchors to
// the start and end of the text among them) and context widths, every reported line compared
// with what searching each line on its own gives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tools/fs/fs_fixture.hpp"
#include "tools/search/content_pattern.hpp"
#include "tools/search/line_searcher.hpp"

namespace quorvel::tools::search {
namespace {

using fs::testing_support::TempDir;
using fs::testing_support::write_file;

struct Event {
  char kind;  // ':' match, '-' context (either side)
  std::uint64_t number;
  std::string line;
  bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << e.number << e.kind << e.line.substr(0, 40);
}

class Recorder : public LineSink {
 public:
  bool on_match(std::uint64_t number, std::string_view line) override {
    events.push_back({':', number, std::string(line)});
    return after_match ? after_match() : true;
  }
  bool on_context(ContextKind, std::uint64_t number, std::string_view line) override {
    events.push_back({'-', number, std::string(line)});
    return true;
  }
  std::vector<Event> events;
  std::function<bool()> after_match;
};

// What a search of each line on its own reports, with the same context rule: lines after a
// match are its after-context, lines before the next match its before-context, none twice.
std::vector<Event> oracle(const std::string& text, const re2::RE2& regex, std::size_t context) {
  std::vector<std::string> lines;  // each with its LF, if any
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t lf = text.find('\n', at);
    const std::size_t end = lf == std::string::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  std::vector<Event> events;
  std::size_t printed = 0;
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view body = lines[i];
    if (body.ends_with('\n')) body.remove_suffix(1);
    if (!RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), regex)) continue;
    for (std::size_t j = printed; j < i; ++j) {
      if ((last && j <= *last + context) || j + context >= i) events.push_back({'-', j + 1, lines[j]});
    }
    events.push_back({':', i + 1, lines[i]});
    printed = i + 1;
    last = i;
  }
  if (last) {
    for (std::size_t j = printed; j < lines.size() && j <= *last + context; ++j)
      events.push_back({'-', j + 1, lines[j]});
  }
  return events;
}

std::vector<Event> search(const std::string& path, const ContentMatcher& matcher, std::size_t context,
                          Recorder& recorder) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  LineSearcher searcher(matcher, context);
  searcher.search_file(fd, 0, recorder);
  ::close(fd);
  return recorder.events;
}

TEST(LineSearcher, AgreesWithALineByLineSearch) {
  TempDir dir;
  std::mt19937 rng(7);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // From "\\Aab" on, the patterns anchor at the start or end of the searched text (which must be
  // the line, not the block) or match any byte (which must not join two lines).
  const char* const patterns[] = {"needle", "^ab",     "c$",     "a.c",        "x{3}",        "^$",
                                  "b\\b",   "[q-s]+z", "\\Aab",  "c\\z",       "(?-m)^a",     "(?i-m:C$)",
                                  "\\A\\z", "\\A$",    "(?-m)$", "a\\Cb|\\A ", "\\A[ \r]*\\z"};
  for (int round = 0; round < 6; ++round) {
    std::string text;
    const int lines = 1500 + pick(2500);
    // Some rounds hold one line longer than two read blocks.
    const int long_line = round % 2 == 0 ? pick(lines) : -1;
    for (int i = 0; i < lines; ++i) {
      const int shape = pick(1000);
      std::size_t length = shape < 3 ? 1 + pick(40000) : shape < 100 ? 0 : pick(120);
      if (i == long_line) length = kReadBlockBytes * 2 + 17;
      std::string line(length, ' ');
      for (char& c : line) c = "abcxqsz \r"[pick(9)];
      if (pick(50) == 0) line += "needle";
      text += line;
      if (i + 1 < lines || pick(2) == 0) text += '\n';
    }
    const std::string path = (dir / ("f" + std::to_string(round))).string();
    write_file(path, text);
    const std::size_t context = static_cast<std::size_t>(pick(4));
    for (const char* pattern : patterns) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " pattern " << pattern << " context " << context);
      auto matcher = compile_content_pattern(pattern, false, false);
      ASSERT_TRUE(matcher) << matcher.error();
      Recorder recorder;
      const std::vector<Event> got = search(path, *matcher, context, recorder);
      const std::vector<Event> want = oracle(text, *matcher->regex, context);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "event " << i;
    }
  }
}

TEST(LineSearcher, RaisedFlagStopsWithinABlock) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "hit\n";  // 800 KB, several blocks
  write_file(dir / "f", text);
  auto matcher = compile_content_pattern("hit", false, false);
  ASSERT_TRUE(matcher);
  std::atomic<bool> cancel{false};
  Recorder recorder;
  recorder.after_match = [&] {
    cancel = true;
    return true;
  };
  const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  LineSearcher searcher(*matcher, 0);
  EXPECT_EQ(searcher.search_file(fd, text.size(), recorder, &cancel), SearchEnd::Stopped);
  ::close(fd);
  // Only the lines of the blocks already read were reported.
  EXPECT_LE(recorder.events.size(), 2 * kReadBlockBytes / 4);
}

TEST(LineSearcher, CountsLineFeeds) {
  const std::string text = "a\nb\n\n" + std::string(37, 'x') + "\n\n\n\xFF\n";
  EXPECT_EQ(count_line_feeds(text.data(), text.size()), 7u);
  EXPECT_EQ(count_line_feeds(text.data() + 1, 0), 0u);
}

}  // namespace
}  // namespace quorvel::tools::search
