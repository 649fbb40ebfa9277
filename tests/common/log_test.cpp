/*
 * Tests the logging module at three layers. format_line renders one text line with a fixed-width
 * level column and escaped key=value fields. Filter turns a comma-separated directive string into
 * levels per target prefix. Logger writes whole lines to a file descriptor from many threads,
 * using a fixed clock so every timestamp equals kTime and lines can be compared in full. The last
 * test installs the process-wide logger and checks that a second init fails without creating its
 * file.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::common::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

const system_clock::time_point kTime{1797098523s + 123456789ns};  // 2026-12-12T18:02:03.123456789Z

// Reads the whole file as raw bytes, so invalid UTF-8 and control characters survive for
// comparison.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh folder under the test temp dir, removed afterwards.
class TempFolder {
 public:
  // mkdtemp replaces the XXXXXX in place, hence the mutable copy of the pattern, and creates the
  // folder with mode 0700.
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-log-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // Removes the folder together with every log file written into it.
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(LogLine, Layout) {
  // The timestamp keeps six fraction digits, cutting kTime's 123456789 ns to .123456; booleans and
  // integers print bare after the message.
  EXPECT_EQ(format_line(kTime, Level::Info, "quorvel_agent::link", "tool call",
                        {{"tool", "fs_read"}, {"ok", true}, {"elapsed_ms", 12}}),
            "2026-12-12T18:02:03.123456Z  INFO quorvel_agent::link: tool call tool=fs_read ok=true elapsed_ms=12\n");
  EXPECT_EQ(format_line(kTime, Level::Error, "Quorvel", "Quorvel could not start: boom", {}),
            "2026-12-12T18:02:03.123456Z ERROR Quorvel: Quorvel could not start: boom\n");

  struct Case {
    Level level;
    const char* column;
  };
  // Levels are right-aligned in a five-character column, so INFO and WARN get a leading space and
  // the targets line up.
  for (const Case& c : {Case{Level::Trace, "TRACE"}, Case{Level::Debug, "DEBUG"}, Case{Level::Info, " INFO"},
                        Case{Level::Warn, " WARN"}, Case{Level::Error, "ERROR"}}) {
    EXPECT_EQ(format_line(kTime, c.level, "t", "m", {}),
              fmt::format("2026-12-12T18:02:03.123456Z {} t: m\n", c.column));
  }

  const std::string text = "owned text";
  // The largest uint64_t value checks that unsigned fields print in full without wrapping to a
  // negative number; "owned text" is quoted because of its space.
  const std::uint64_t big = 18446744073709551615u;
  EXPECT_EQ(format_line(kTime, Level::Warn, "t", "m",
                        {{"a", text}, {"b", std::string_view("view")}, {"c", -5}, {"d", big}, {"e", false}}),
            "2026-12-12T18:02:03.123456Z  WARN t: m a=\"owned text\" b=view c=-5 d=18446744073709551615 e=false\n");
}

// Outside text in a field or a message can neither end the line nor pass for another field.
TEST(LogLine, Escaping) {
  struct Case {
    std::string value;
    const char* rendered;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"C:\\Users\\x", "C:\\Users\\x"},  // a backslash alone needs no quotes
      {"a=b", "a=b"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash and space", "\"back\\\\slash and space\""},
      {"line\n2026-12-12T18:02:03.000000Z ERROR Quorvel: forged",
       "\"line\\n2026-12-12T18:02:03.000000Z ERROR Quorvel: forged\""},
      {"cr\rtab\t", "\"cr\\rtab\\t\""},
      {std::string("nul\0bel\x07"
                   "del\x7f",
                   12),
       "\"nul\\u{0}bel\\u{7}del\\u{7f}\""},
      {"next\xc2\x85line", "\"next\\u{85}line\""},  // U+0085, a C1 control
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xf0\x9f\x98\x41",
       "\xef\xbf\xbd"
       "A"},  // one U+FFFD for the truncated sequence
      {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"bad \xff", "\"bad \xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_line(kTime, Level::Info, "t", "m", {{"v", c.value}}),
              fmt::format("2026-12-12T18:02:03.123456Z  INFO t: m v={}\n", c.rendered))
        << c.value;
  }
  // The message gets no surrounding quotes and its quotes are left alone; only controls such as
  // the newline and invalid bytes are escaped.
  EXPECT_EQ(format_line(kTime, Level::Info, "t", "two\nlines \"quoted\" \xff", {}),
            "2026-12-12T18:02:03.123456Z  INFO t: two\\nlines \"quoted\" \xef\xbf\xbd\n");
}

TEST(LogFilter, Directives) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"", Level::Info, "Quorvel", true},  // no directives: the default "info"
      {"", Level::Debug, "Quorvel", false},
      {" , ,", Level::Info, "Quorvel", true},
      {"debug", Level::Debug, "quorvel_agent::link", true},
      {"debug", Level::Trace, "quorvel_agent::link", false},
      {"WARN", Level::Info, "Quorvel", false},
      {"Warn", Level::Warn, "Quorvel", true},
      {"off", Level::Error, "Quorvel", false},
      // A bare target means everything for it, and a filter naming only targets writes nothing else.
      {"quorvel_agent", Level::Trace, "quorvel_agent", true},
      {"quorvel_agent", Level::Trace, "quorvel_agent::link", true},
      {"quorvel_agent", Level::Error, "quorvel_agentx", false},
      {"quorvel_agent", Level::Error, "Quorvel", false},
      // Prefixes match at "::" boundaries; the longest one decides; targets keep their case.
      {"info,quorvel_agent::link=debug", Level::Debug, "quorvel_agent::link", true},
      {"info,quorvel_agent::link=debug", Level::Debug, "quorvel_agent::link::frames", true},
      {"info,quorvel_agent::link=debug", Level::Debug, "quorvel_agent::linker", false},
      {"info,quorvel_agent::link=debug", Level::Debug, "quorvel_agent", false},
      {"info,quorvel_agent::link=debug", Level::Info, "quorvel_agent", true},
      {"quorvel_agent=warn,quorvel_agent::link=trace", Level::Trace, "quorvel_agent::link", true},
      {"quorvel_agent::link=trace,quorvel_agent=warn", Level::Trace, "quorvel_agent::link", true},
      {"quorvel_agent=warn,quorvel_agent::link=trace", Level::Info, "quorvel_agent::approvals", false},
      {"quorvel_agent=warn,quorvel_agent::link=trace", Level::Warn, "quorvel_agent::approvals", true},
      {"trace,quorvel_agent=off", Level::Error, "quorvel_agent::link", false},
      {"trace,quorvel_agent=off", Level::Trace, "Quorvel::controller", true},
      {"Quorvel::controller=Error", Level::Error, "Quorvel::controller", true},
      {"Quorvel::controller=Error", Level::Error, "quorvel::controller", false},
      // Spaces around directives, and a later directive for the same target or the bare level wins.
      {" debug , quorvel_agent = error ,", Level::Debug, "Quorvel", true},
      {" debug , quorvel_agent = error ,", Level::Warn, "quorvel_agent::link", false},
      {"quorvel_agent=error,quorvel_agent=debug", Level::Debug, "quorvel_agent", true},
      {"error,debug", Level::Debug, "Quorvel", true},
  };
  for (const Case& c : cases) {
    // Each valid directive string must behave the same through parse and through from_env_value.
    const auto filter = Filter::parse(c.directives);
    ASSERT_TRUE(filter.has_value()) << c.directives;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << "'" << c.directives << "' " << c.target;
    EXPECT_EQ(Filter::from_env_value(c.directives).enabled(c.level, c.target), c.enabled) << c.directives;
  }
}

TEST(LogFilter, AnyInvalidDirectiveOrAMissingValueMeansInfo) {
  // An unknown level, an empty name or level, a space or brackets in a target, a second "=", and
  // non-ASCII or invalid bytes each make the whole string invalid, even when the other directives
  // in it are fine.
  const char* const invalid[] = {
      "quorvel_agent=loud",
      "=debug",
      "quorvel_agent=",
      "quorvel agent",
      "a=b=c",
      "quorvel_agent[span]=debug",
      "d\xc3\xa9"
      "bug",
      "trace,\xff",
      "debug,quorvel_agent=loud",
  };
  for (const char* directives : invalid) {
    EXPECT_FALSE(Filter::parse(directives).has_value()) << directives;
    const Filter filter = Filter::from_env_value(directives);
    EXPECT_TRUE(filter.enabled(Level::Info, "quorvel_agent::link")) << directives;
    EXPECT_FALSE(filter.enabled(Level::Debug, "quorvel_agent::link")) << directives;
  }
  // A null value, as when the variable is unset, gives the same info default.
  const Filter unset = Filter::from_env_value(nullptr);
  EXPECT_TRUE(unset.enabled(Level::Info, "Quorvel"));
  EXPECT_FALSE(unset.enabled(Level::Debug, "Quorvel"));
}

TEST(Logger, WritesFilteredLinesWholeFromManyThreads) {
  TempFolder folder;
  const auto path = folder.path() / "test.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    // The filter passes warn and above everywhere and debug and above under chatty, so the info
    // line to quiet is dropped and the debug line to chatty::part is kept.
    Logger logger(fd, *Filter::parse("warn,chatty=debug"), [] { return kTime; });
    logger.write(Level::Info, "quiet", "dropped", {});
    logger.write(Level::Debug, "chatty::part", "kept", {{"n", 1}});
    std::vector<std::thread> threads;
    // Four threads each write 200 warn lines with a 200-byte filler of one letter; a line split or
    // interleaved by another thread would fail the regex or the thread-to-letter check.
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&logger, t] {
        const std::string filler(200, static_cast<char>('a' + t));
        for (int i = 0; i < 200; ++i) logger.write(Level::Warn, "quiet", "busy", {{"thread", t}, {"filler", filler}});
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const std::string text = read_file(path);
  EXPECT_TRUE(text.starts_with("2026-12-12T18:02:03.123456Z DEBUG chatty::part: kept n=1\n")) << text.substr(0, 200);
  // The backreference \2{199} requires the filler's first letter to repeat 199 more times, so each
  // line holds one thread's 200 letters intact.
  const std::regex busy(R"(2026-12-12T18:02:03\.123456Z  WARN quiet: busy thread=([0-3]) filler=([a-d])\2{199})");
  std::istringstream lines(text);
  std::string line;
  int count = 0;
  std::getline(lines, line);  // the debug line
  while (std::getline(lines, line)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, busy)) << line;
    // Thread t fills with 'a' + t, so the digit and the letter must correspond, for example
    // thread=2 with c.
    EXPECT_EQ(match[1].str()[0] - '0', match[2].str()[0] - 'a');
    ++count;
  }
  // 4 threads times 200 lines; the debug line was consumed before the loop.
  EXPECT_EQ(count, 800);
}

TEST(Logger, GathersQuietLinesAndWritesThemInOrderOnFlushOrSoonAfter) {
  TempFolder folder;
  const auto path = folder.path() / "test.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Logger logger(fd, Filter(Level::Trace), [] { return kTime; });
  logger.write(Level::Info, "a", "one", {});
  logger.write(Level::Debug, "a", "two", {});
  logger.flush();
  EXPECT_EQ(read_file(path),
            "2026-12-12T18:02:03.123456Z  INFO a: one\n"
            "2026-12-12T18:02:03.123456Z DEBUG a: two\n");
  // Without a flush the logger's own thread writes them a moment later.
  logger.write(Level::Info, "a", "three", {});
  std::string text;
  // Polls every 10 ms, for up to about 5 s, until the background write shows up.
  for (int i = 0; i < 500 && text.find("three") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = read_file(path);
  }
  EXPECT_TRUE(text.ends_with("2026-12-12T18:02:03.123456Z  INFO a: three\n")) << text;
}

TEST(Logger, OpensItsFilePrivateAppendOnlyAndCloseOnExec) {
  TempFolder folder;
  const auto path = folder.path() / "quorvel.log";
  // A zero umask shows that the 0600 mode comes from open_log_file itself and not from the process
  // mask; the old mask is restored straight away.
  const mode_t old_mask = ::umask(0);
  auto fd = open_log_file(path);
  ::umask(old_mask);
  ASSERT_TRUE(fd.has_value());
  struct stat status {};
  ASSERT_EQ(::fstat(*fd, &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_TRUE(::fcntl(*fd, F_GETFL) & O_APPEND);
  EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
  ::close(*fd);

  // A missing parent folder is not created; the error names the path and gives the OS error.
  const auto missing = open_log_file(folder.path() / "missing" / "x.log");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            fmt::format("cannot open the log file {}: No such file or directory (os error 2)",
                        (folder.path() / "missing" / "x.log").string()));
}

// The only test that installs the process-wide logger.
TEST(ProcessLogger, InstalledOnceAppendingToTheFile) {
  // Before init, enabled is false even for errors, and the logging calls write nothing.
  EXPECT_FALSE(enabled(Level::Error, "Quorvel"));
  error("Quorvel", "nobody hears this");  // no logger yet: dropped

  TempFolder folder;
  const auto path = folder.path() / "quorvel.log";
  // The earlier line must survive, which shows that init appends rather than truncates.
  std::ofstream(path) << "earlier run\n";
  const auto other = folder.path() / "other.log";

  ASSERT_TRUE(init(path, Filter(Level::Info)).has_value());
  EXPECT_TRUE(enabled(Level::Info, "Quorvel"));
  EXPECT_FALSE(enabled(Level::Debug, "Quorvel"));
  info("Quorvel::controller", "started", {{"first_run", false}});
  debug("Quorvel::controller", "not written");

  // A second init must fail before creating its file, leaving the first logger in place.
  const auto again = init(other, Filter(Level::Trace));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "a logger is already installed");
  EXPECT_FALSE(std::filesystem::exists(other));
  warn("Quorvel", "still the first logger");

  const std::string text = read_file(path);
  // Timestamps come from the real clock here, so the regex matches only their shape; the debug
  // line is absent because the filter is info.
  const std::regex expected(
      R"(earlier run\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO Quorvel::controller: started first_run=false\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN Quorvel: still the first logger\n)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

}  // namespace
}  // namespace quorvel::common::log
