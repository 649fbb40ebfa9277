/*
 * Turns the matches and context lines reported by LineSearcher into the text of the search_content
 * reply. One SearchState is shared by the ContentSink of every file in a call: it first skips
 * `offset` matches, then shows up to `limit`, and writes into one byte-limited buffer. Each sink
 * writes its file's header just before that file's first shown line. reply() is called once at the
 * end to take the buffer and add a footer chosen from the tally.
 */
#include "tools/search/content_sink.hpp"

#include <fmt/format.h>

#include "common/utf.hpp"
#include "tools/output_limits.hpp"

namespace quorvel::tools::search {

// Example: offset 20 with a limit of 20 that was reached gives "[20 matches in 3 files; more may
// exist, continue with offset=40]". A full buffer also counts as finished, so the next offset is
// always offset plus the lines actually written.
std::string SearchState::reply() {
  std::string footer;
  // offset tells a first page with nothing found apart from a later page that went past the last
  // match.
  if (shown == 0) {
    footer = offset == 0 ? "[No matches.]" : "[No more matches.]";
  } else {
    const std::string summary = fmt::format("{} matches in {} files", shown, files);
    if (finished()) {
      footer = fmt::format("[{}; more may exist, continue with offset={}]", summary, offset + shown);
    } else if (offset > 0) {
      footer = fmt::format("[{}; end of results]", summary);
    } else {
      footer = fmt::format("[{}]", summary);
    }
  }
  std::string text = out.take();
  if (!text.empty()) text += '\n';
  text += footer;
  return text;
}

// The first `offset` matches are only counted down and never written. Once remaining reaches zero,
// any further match stops the file.
bool ContentSink::on_match(std::uint64_t number, std::string_view line) {
  if (state_.remaining == 0) return false;
  if (state_.skip > 0) {
    --state_.skip;
    return true;
  }
  // A false return here means the buffer is full, so this match is not counted as shown.
  if (!emit_line(number, line, ':')) return false;
  --state_.remaining;
  ++state_.shown;
  // After the last match only its after-context is still wanted.
  return state_.remaining > 0 || state_.context_requested;
}

bool ContentSink::on_context(ContextKind kind, std::uint64_t number, std::string_view line) {
  // Context lines are dropped while matches are still being skipped, because the match they belong
  // to is not shown.
  if (state_.skip > 0) return true;
  // The match this line leads to would not be shown.
  if (kind == ContextKind::Before && state_.remaining == 0) return false;
  return emit_line(number, line, '-');
}

bool ContentSink::emit_line(std::uint64_t number, std::string_view line, char separator) {
  if (header_) {
    // The header is taken out before it is written, so a file's header is written at most once
    // even if later lines fail to fit.
    const std::string header = std::move(*header_);
    header_.reset();
    // A blank line between file groups, then the file's path; each only while it fits.
    if (state_.files > 0 && !state_.out.push_line(std::string_view())) return false;
    if (!state_.out.push_line(header)) return false;
    ++state_.files;
  }
  std::string text = common::utf8_lossy(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return state_.out.push_line("{:>6}{} {}", number, separator, truncate_line(text, kMaxLineChars));
}

}  // namespace quorvel::tools::search
