#pragma once
// The content searcher: reads one file in blocks and reports its matching lines, with up to a
// few lines of context around each, to a sink. Lines end at LF (a CR before it belongs to the
// line while matching). A UTF-8 byte-order mark is dropped; a UTF-16 mark (either byte order)
// makes the rest of the file be read transcoded to UTF-8; other bytes are searched as they are.
// Reading stops at the first NUL byte: the text before it is searched, nothing after it is read.
//
// Whole blocks go to RE2 at once (the pattern is built so no match crosses a line end), and
// lines are only counted when a line number is needed, so a file without a match costs little
// more than reading it. A pattern anchored to the searched text (`\A`, `\z`, `(?-m)^`) would
// see the block, not the line, there: it is matched one line at a time instead, which is
// slower but gives what a line-by-line search gives. Memory stays bounded: a line longer than
// kMaxLineBytes ends the file's search like a NUL byte does.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tools/search/content_pattern.hpp"

namespace quorvel::tools::search {

enum class ContextKind : std::uint8_t { Before, After };

/// Receives the lines of one file in order; each answer says whether the file's search goes on.
class LineSink {
 public:
  virtual ~LineSink() = default;
  /// A line with a match; `line` includes its line end, if it has one.
  virtual bool on_match(std::uint64_t number, std::string_view line) = 0;
  /// A line shown for context only.
  virtual bool on_context(ContextKind kind, std::uint64_t number, std::string_view line) = 0;
};

/// Bytes read from a file at a time.
inline constexpr std::size_t kReadBlockBytes = 128 * 1024;
/// The longest line searched; a longer one ends the file's search.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

/// How one file's search ended.
enum class SearchEnd : std::uint8_t { Done, Stopped, Failed };

class LineSearcher {
 public:
  /// `context` lines before and after each match. The matcher must outlive the searcher.
  LineSearcher(const ContentMatcher& matcher, std::size_t context);
  ~LineSearcher();
  LineSearcher(const LineSearcher&) = delete;
  LineSearcher& operator=(const LineSearcher&) = delete;

  /// Searches the file open on `fd` (a regular file; the descriptor stays open). `size` is its
  /// size when opened: a read that falls short once that much was read is taken as its end.
  /// A set `cancel` ends the search between blocks (Stopped).
  SearchEnd search_file(int fd, std::uint64_t size, LineSink& sink, const std::atomic<bool>* cancel = nullptr);

 private:
  struct Source;
  bool fill(Source& source);
  bool make_room();
  std::uint64_t line_number(std::size_t at);
  std::size_t line_end(std::size_t from, std::size_t limit) const;
  std::size_t line_start_before(std::size_t at) const;
  // The first line in [pos_, end) with a match, as its start and its end (after its LF).
  bool next_match(std::size_t end, std::size_t& start, std::size_t& stop) const;
  // Searches the complete lines in [pos_, end); false when the sink stopped.
  bool search_region(std::size_t end, LineSink& sink);
  bool emit_after(std::size_t limit, LineSink& sink);
  bool emit_before(std::size_t line_start, LineSink& sink);

  const re2::RE2& regex_;
  bool by_line_;
  std::size_t context_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  // Per file: the bytes held are buffer_[0, len_); pos_ is the first line not yet searched,
  // printed_ the end of the last line given to the sink; line counts are known up to counted_at_.
  std::size_t len_ = 0;
  std::size_t pos_ = 0;
  std::size_t printed_ = 0;
  std::size_t counted_at_ = 0;
  std::uint64_t counted_line_ = 1;
  std::size_t after_left_ = 0;
  std::size_t fresh_ = 0;  // where the bytes of the last fill begin
  bool eof_ = false;
};

/// The number of LF bytes in [data, data + size).
std::size_t count_line_feeds(const char* data, std::size_t size);

}  // namespace quorvel::tools::search
