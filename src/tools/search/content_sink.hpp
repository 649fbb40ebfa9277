#pragma once
// What search_content does with each line the searcher reports: paging by offset, the result
// limit, file headers, the byte budget, and the footer that ends the reply.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/fs/output_buffer.hpp"
#include "tools/search/line_searcher.hpp"

namespace quorvel::tools::search {

/// The longest line text shown, in characters.
inline constexpr std::size_t kMaxLineChars = 400;

/// One call's tally, shared by the sinks of its files.
struct SearchState {
  SearchState(std::size_t budget, std::uint64_t offset, std::uint64_t limit, bool context_requested)
      : out(budget), skip(offset), offset(offset), remaining(limit), context_requested(context_requested) {}

  fs::OutputBuffer out;
  std::uint64_t skip;       // matches still to be skipped
  std::uint64_t offset;     // the page's first match, as asked
  std::uint64_t remaining;  // matches still to be shown
  std::uint64_t shown = 0;  // matching lines written
  std::uint64_t files = 0;  // file headers written
  bool context_requested;

  /// Whether the search is over: the limit reached or the budget spent.
  bool finished() const { return remaining == 0 || out.full(); }
  /// The reply: the lines written, a blank line, and the footer.
  std::string reply();
};

/// The sink of one file: its header is written before its first shown line.
class ContentSink final : public LineSink {
 public:
  ContentSink(SearchState& state, std::string header) : state_(state), header_(std::move(header)) {}

  bool on_match(std::uint64_t number, std::string_view line) override;
  bool on_context(ContextKind kind, std::uint64_t number, std::string_view line) override;
  /// Writes one result line ("{:>6}{} {}"), after the file's header if it is the first.
  bool emit_line(std::uint64_t number, std::string_view line, char separator);

 private:
  SearchState& state_;
  std::optional<std::string> header_;
};

}  // namespace quorvel::tools::search
