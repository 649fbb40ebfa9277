#pragma once
// Quorvel's log. Each event is one line:
//   2026-12-12T18:02:03.123456Z  INFO quorvel_agent::link: tool call tool=fs_read ok=true elapsed_ms=12
// (UTC time with microseconds, the level right-aligned in five columns, the target and a colon, the
// message, then " name=value" per field; no colour). Which events are written is decided by a
// Filter read from QUORVEL_LOG. One process-wide logger writes whole lines to the log file; until
// one is installed (and when the log file could not be opened) every event is dropped.
//
// Call sites:
//   namespace log = quorvel::common::log;
//   log::info("quorvel_agent::link", "tool call", {{"tool", name}, {"ok", true}, {"elapsed_ms", ms}});
// Field values are texts, integers or booleans. A text is written as it is when it is plain, and
// quoted with \" \\ \n \r \t \u{..} escapes when it is empty or holds a space, a double quote or a
// control character; text that is not UTF-8 is made valid (U+FFFD), so no value can start a line
// of its own or fake a field. Building the fields costs no allocation; work done only for a field
// (formatting a long text) belongs behind `if (log::enabled(level, target))`.
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/expected.hpp"

namespace quorvel::common::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

/// A field's value: a text (viewed, not copied: it must live until the call returns), an integer
/// or a boolean.
class Value {
 public:
  Value(std::string_view text) noexcept : kind_(Kind::Text), text_(text) {}
  Value(const char* text) noexcept : Value(std::string_view(text)) {}
  Value(const std::string& text) noexcept : Value(std::string_view(text)) {}
  template <std::same_as<bool> B>
  Value(B value) noexcept : kind_(Kind::Bool), bool_(value) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char> && !std::same_as<I, char8_t> &&
           !std::same_as<I, char16_t> && !std::same_as<I, char32_t> && !std::same_as<I, wchar_t>) Value(I value)
  noexcept {
    if constexpr (std::signed_integral<I>) {
      kind_ = Kind::Signed;
      signed_ = value;
    } else {
      kind_ = Kind::Unsigned;
      unsigned_ = value;
    }
  }

  /// Appends the value as it appears after "name=".
  void append_to(std::string& out) const;

 private:
  enum class Kind : std::uint8_t { Text, Signed, Unsigned, Bool };
  Kind kind_ = Kind::Text;
  std::string_view text_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  bool bool_ = false;
};

struct Field {
  std::string_view name;
  Value value;
};

using Fields = std::initializer_list<Field>;

/// Which events to write, per target. Built from comma-separated directives:
///   LEVEL          the level for every target no other directive names
///   target         everything (trace and up) for that target
///   target=LEVEL   that level for the target
/// Levels are trace, debug, info, warn, error and off, in any letter case. A directive's target
/// covers the target itself and every target below it at a "::" boundary (`quorvel_agent` covers
/// `quorvel_agent::link`, not `quorvel_agentx`); the longest covering target decides, else the
/// bare level, else nothing is written (a filter that names only targets shows only those).
/// Targets are made of ASCII letters, digits, '_', '-', '.' and ':'. Spaces around directives and
/// empty directives (",,") are ignored; a later directive for the same target replaces an earlier one.
class Filter {
 public:
  /// Everything at `level` and above, for every target.
  explicit Filter(Level level = Level::Info);
  /// A filter that writes nothing.
  static Filter off();

  /// The filter the directives describe, or nothing when any directive is invalid. A text without
  /// directives (empty, or only spaces and commas) describes the default filter "info".
  static std::optional<Filter> parse(std::string_view directives);
  /// The filter for a QUORVEL_LOG value (null when unset): a missing or invalid value gives "info".
  static Filter from_env_value(const char* value);
  /// The filter for the process's QUORVEL_LOG.
  static Filter from_env();

  bool enabled(Level level, std::string_view target) const noexcept;

 private:
  // Off is one step past Error: nothing is at least as severe.
  static constexpr std::uint8_t kOff = 5;
  struct Directive {
    std::string target;
    std::uint8_t threshold;
  };
  std::uint8_t default_threshold_;
  std::uint8_t lowest_threshold_;      // the most verbose threshold anywhere: a quick "no"
  std::vector<Directive> directives_;  // longest target first
};

/// One log line, line feed included.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, Fields fields);

/// Writes the events its filter passes to a file descriptor, whole lines in the order they were
/// logged. Info and more verbose lines are gathered for a moment and written together by a thread
/// of the logger's own, so that a busy program does not pay a write for every line; a warning or
/// an error is written at once, with every line before it.
class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// How long lines may gather before they are written.
  static constexpr std::chrono::milliseconds kGather{2};

  /// Takes ownership of `fd`.
  Logger(int fd, Filter filter, Clock clock = &std::chrono::system_clock::now);
  /// Writes what is still gathered, then closes the file.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level, std::string_view target) const noexcept { return filter_.enabled(level, target); }
  /// Logs the event if the filter passes it. Write failures are ignored: logging never fails a caller.
  void write(Level level, std::string_view target, std::string_view message, Fields fields);
  /// Writes every line logged so far before returning.
  void flush();

 private:
  void run();

  int fd_;
  Filter filter_;
  Clock clock_;
  std::mutex mutex_;                  // guards pending_ and stopping_
  std::condition_variable gathered_;  // lines wait where none waited before, or the logger stops
  std::string pending_;
  bool stopping_ = false;
  std::mutex write_mutex_;  // one writer at a time, taken before pending_ is given up: order kept
  std::thread writer_;
};

/// Opens a log file for appending: created 0600 when missing, close-on-exec.
Expected<int, Error> open_log_file(const std::filesystem::path& path);

/// Opens `path` with open_log_file and installs the process-wide logger on it. Fails when a logger
/// is already installed (the file is then left alone) or the file cannot be opened.
Expected<void, Error> init(const std::filesystem::path& path, Filter filter);
/// Installs the process-wide logger on `fd`, which it takes ownership of (closed if this fails).
/// Fails when a logger is already installed.
Expected<void, Error> init(int fd, Filter filter);

/// Writes every line the process-wide logger has been given so far (nothing without a logger).
/// Runs by itself when the process exits normally.
void flush();

/// Whether the process-wide logger would write this event (false without a logger).
bool enabled(Level level, std::string_view target) noexcept;
/// Sends an event to the process-wide logger, if there is one.
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Error, target, message, fields);
}

}  // namespace quorvel::common::log
