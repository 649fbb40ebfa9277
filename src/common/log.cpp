/*
 * Formats and writes log lines. event() checks the process-wide Logger installed once by init(),
 * whose Filter decides by level and target, and format_line builds one timestamped line with
 * controls escaped and field values quoted when needed. Lines are appended to a pending buffer
 * under a mutex. A writer thread, woken by the first line, sleeps kGather so that more lines
 * gather, then flushes, while warnings and errors flush at once. flush() swaps the buffer out and
 * writes it under a second lock, so batches reach the descriptor in order.
 */
#include "common/log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "common/text_format.hpp"
#include "common/utf.hpp"

namespace quorvel::common::log {

namespace {

// Reads one character at `pos`, advancing `pos`; an ill-formed sequence gives U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const Utf8Step step = decode_utf8_step(text, pos);
  pos += step.length;
  // Ill-formed input is replaced by U+FFFD instead of being copied as raw bytes.
  return step.valid ? step.scalar : U'\uFFFD';
}

// C0 controls, DEL and the C1 range 0x80 to 0x9F.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

void append_control_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
  }
}

// Printable ASCII: needs no check beyond the quoting rules.
bool is_printable_ascii(char c) { return c >= 0x20 && c < 0x7F; }

// Text written unquoted (the message, the target): valid UTF-8 with control characters escaped,
// so that it stays on its line.
void append_inline_text(std::string& out, std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // Runs of printable ASCII, the bulk of any line, are copied in one step.
    const std::size_t start = pos;
    while (pos < text.size() && is_printable_ascii(text[pos])) ++pos;
    out.append(text.substr(start, pos - start));
    if (pos == text.size()) break;
    // A byte outside printable ASCII starts a control or a multi-byte scalar. It is decoded whole,
    // so only controls are escaped and other text is re-encoded as it is.
    const char32_t cp = next_code_point(text, pos);
    if (is_control(cp)) {
      append_control_escape(out, cp);
    } else {
      append_utf8(out, cp);
    }
  }
}

bool needs_quotes(std::string_view text) {
  // An empty value is quoted, so it is written as name="" and does not vanish from the line.
  if (text.empty()) return true;
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_printable_ascii(text[pos])) {
      // A space would split the field and a quote would look like the start of a quoted value, so
      // either one forces quotes. A backslash alone does not.
      if (text[pos] == ' ' || text[pos] == '"') return true;
      ++pos;
      continue;
    }
    if (is_control(next_code_point(text, pos))) return true;
  }
  return false;
}

void append_field_text(std::string& out, std::string_view text) {
  if (!needs_quotes(text)) {
    append_inline_text(out, text);  // makes invalid UTF-8 valid; there is nothing to escape
    return;
  }
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = next_code_point(text, pos);
    // Inside quotes, a quote or backslash gets a backslash, so a"b is written "a\"b" and the
    // closing quote stays unambiguous.
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (is_control(cp)) {
      append_control_escape(out, cp);
    } else {
      append_utf8(out, cp);
    }
  }
  out += '"';
}

std::string_view level_column(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    // Info and Warn are padded to five characters so that the level column lines up.
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

// Thresholds from parse_threshold are indexes 0 to 5 in the order trace to off, and they are
// compared directly against this rank.
constexpr std::uint8_t rank(Level level) { return static_cast<std::uint8_t>(level); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// A threshold: the rank of the least severe level written, or 5 for off.
std::optional<std::uint8_t> parse_threshold(std::string_view text) {
  // Matched case-insensitively against the lowercase names, so "WARN" and "Warn" both give 3.
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (std::uint8_t i = 0; i < std::size(kNames); ++i) {
    const std::string_view name = kNames[i];
    if (text.size() == name.size() && std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
      return i;
    }
  }
  return std::nullopt;
}

bool is_target(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':';
  });
}

// A directive covers its own target and the targets below it at a "::" boundary: "quorvel_agent"
// covers "quorvel_agent::link" but not "quorvel_agent_x".
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  const std::string_view rest = target.substr(directive.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

void Value::append_to(std::string& out) const {
  switch (kind_) {
    case Kind::Text: append_field_text(out, text_); break;
    case Kind::Signed: out += std::to_string(signed_); break;
    case Kind::Unsigned: out += std::to_string(unsigned_); break;
    case Kind::Bool: out += bool_ ? "true" : "false"; break;
  }
}

Filter::Filter(Level level) : default_threshold_(rank(level)), lowest_threshold_(rank(level)) {}

Filter Filter::off() {
  Filter filter;
  filter.default_threshold_ = kOff;
  filter.lowest_threshold_ = kOff;
  return filter;
}

// Reads comma-separated directives, each one of: "target=level"; a bare level, which sets the
// default; or a bare target, which enables all its levels. Any malformed piece rejects the whole
// text, and a repeated target keeps its last threshold.
std::optional<Filter> Filter::parse(std::string_view text) {
  std::optional<std::uint8_t> bare;
  std::vector<Directive> directives;
  const auto add = [&](std::string_view target, std::uint8_t threshold) {
    auto same =
        std::find_if(directives.begin(), directives.end(), [&](const Directive& d) { return d.target == target; });
    if (same != directives.end()) {
      same->threshold = threshold;
    } else {
      directives.push_back(Directive{std::string(target), threshold});
    }
  };
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view directive = trim(text.substr(0, comma));
    if (!directive.empty()) {
      const std::size_t equals = directive.find('=');
      if (equals != std::string_view::npos) {
        const std::string_view target = trim(directive.substr(0, equals));
        const auto threshold = parse_threshold(trim(directive.substr(equals + 1)));
        if (!is_target(target) || !threshold) return std::nullopt;
        add(target, *threshold);
      } else if (const auto threshold = parse_threshold(directive)) {
        bare = *threshold;
      } else if (is_target(directive)) {
        add(directive, rank(Level::Trace));
      } else {
        return std::nullopt;
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }

  // Empty text, or only commas and spaces, gives the default-constructed Filter.
  if (!bare && directives.empty()) return Filter();
  Filter filter;
  // With directives but no bare level, unnamed targets are off: "quorvel_agent=debug" writes
  // nothing for other targets.
  filter.default_threshold_ = bare.value_or(kOff);
  // Longest target first, so that enabled() meets the most specific covering directive first. For
  // "a=warn,a::b=trace", "a::b" is checked before "a".
  std::stable_sort(directives.begin(), directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // The minimum of all thresholds lets enabled() reject a level below all of them without scanning
  // the list.
  filter.lowest_threshold_ = filter.default_threshold_;
  for (const Directive& d : directives) filter.lowest_threshold_ = std::min(filter.lowest_threshold_, d.threshold);
  filter.directives_ = std::move(directives);
  return filter;
}

Filter Filter::from_env_value(const char* value) {
  if (value == nullptr) return Filter();
  // A malformed value falls back to the default filter instead of failing.
  return parse(value).value_or(Filter());
}

Filter Filter::from_env() { return from_env_value(std::getenv("QUORVEL_LOG")); }

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  const std::uint8_t severity = rank(level);
  if (severity < lowest_threshold_) return false;
  for (const Directive& d : directives_) {
    // The first covering directive, the longest, decides even when a shorter one would allow the
    // level.
    if (covers(d.target, target)) return severity >= d.threshold;
  }
  return severity >= default_threshold_;
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, Fields fields) {
  std::string line = format_rfc3339_micros(time);
  line += ' ';
  line += level_column(level);
  line += ' ';
  append_inline_text(line, target);
  line += ": ";
  append_inline_text(line, message);
  for (const Field& field : fields) {
    line += ' ';
    append_inline_text(line, field.name);
    line += '=';
    field.value.append_to(line);
  }
  line += '\n';
  return line;
}

// The writer thread starts as soon as writer_ is built, and it runs run() until the destructor
// sets stopping_.
Logger::Logger(int fd, Filter filter, Clock clock)
    : fd_(fd), filter_(std::move(filter)), clock_(std::move(clock)), writer_([this] { run(); }) {
  ::pthread_setname_np(writer_.native_handle(), "quorvel-log");
}

Logger::~Logger() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is set under the lock, so the writer's wait predicate cannot miss it between its
    // check and its sleep.
    stopping_ = true;
  }
  gathered_.notify_one();
  // After the join no other thread flushes, and the final flush writes the lines gathered since
  // the writer's last pass, before the descriptor is closed.
  writer_.join();
  flush();
  if (fd_ >= 0) ::close(fd_);
}

namespace {

void write_all(int fd, std::string_view rest) {
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0) {
      // A write interrupted by a signal is retried, and a partial write continues with the rest.
      // Any other error drops the rest of the batch.
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void Logger::write(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!filter_.enabled(level, target)) return;
  const std::string line = format_line(clock_(), level, target, message, fields);
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    // Only the line that makes the buffer non-empty wakes the writer; later lines join the batch
    // it is already gathering.
    first = pending_.empty();
    pending_ += line;
  }
  // Warn and Error are written on the calling thread before write returns, together with any lines
  // gathered before them.
  if (rank(level) >= rank(Level::Warn)) {
    flush();
  } else if (first) {
    gathered_.notify_one();
  }
}

void Logger::flush() {
  std::string batch;
  std::unique_lock lock(mutex_);
  if (pending_.empty()) return;
  batch.swap(pending_);
  // Taken before the lines are let go, so that batches reach the file in the order they were made.
  std::lock_guard writing(write_mutex_);
  // The buffer lock is released before the slow write, so other threads can keep appending while
  // this batch goes out.
  lock.unlock();
  write_all(fd_, batch);
}

void Logger::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    gathered_.wait(lock, [this] { return !pending_.empty() || stopping_; });
    // On stop the writer returns without flushing; the destructor flushes what remains after the
    // join.
    if (stopping_) return;
    lock.unlock();
    // The sleep is done without the lock, so lines from other threads can join this batch before
    // the single write.
    std::this_thread::sleep_for(kGather);
    flush();
    lock.lock();
  }
}

namespace {
// Installed once and never destroyed: any thread may log until the process ends.
std::atomic<Logger*> g_logger{nullptr};
}  // namespace

Expected<void, Error> init(int fd, Filter filter) {
  auto* logger = new Logger(fd, std::move(filter));
  Logger* expected = nullptr;
  // If the exchange fails, a logger was installed first. Deleting the loser's logger here also
  // closes the descriptor that was passed in.
  if (!g_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel)) {
    delete logger;
    return unexpected(Error("a logger is already installed"));
  }
  // The logger lives on to the end; what it gathered is written on a normal exit.
  std::atexit([] { flush(); });
  return {};
}

Expected<int, Error> open_log_file(const std::filesystem::path& path) {
  // Lines are appended to the file, which is created with mode 0600 if missing, and O_CLOEXEC
  // keeps the descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    return unexpected(Error(fmt::format("cannot open the log file {}: {}", path.string(), IoError::last().text())));
  }
  return fd;
}

Expected<void, Error> init(const std::filesystem::path& path, Filter filter) {
  // Checked before opening, so a repeated init does not create or open the file; in a race, the
  // exchange in the other init still decides.
  if (g_logger.load(std::memory_order_acquire) != nullptr) return unexpected(Error("a logger is already installed"));
  auto fd = open_log_file(path);
  if (!fd) return unexpected(std::move(fd).error());
  return init(*fd, std::move(filter));
}

void flush() {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->flush();
}

bool enabled(Level level, std::string_view target) noexcept {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->write(level, target, message, fields);
}

}  // namespace quorvel::common::log
