/*
 * Walks a folder tree and lists each entry whose path or name passes a NameMatcher, one line per
 * entry in a byte-limited buffer, followed by a footer line. build_name_matcher chooses a glob
 * compiled through NameGlob when the pattern holds a glob character. Otherwise it builds a
 * lower-cased piece of text that is looked for in the entry's name only. find_files applies the
 * matcher to each entry the walker yields. The walk ends at the limit, at a full buffer or when
 * the stop flag is set, and the footer says which.
 */
#include "tools/search/find_files.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <memory>

#include "common/utf.hpp"
#include "tools/fs/output_buffer.hpp"
#include "tools/fs/walk.hpp"
#include "tools/search/relative_path.hpp"

namespace quorvel::tools::search {

// Invalid UTF-8 is repaired first so g_utf8_strdown is always given valid text. If it returns
// null, the repaired text is used without lower-casing.
std::string lower_case(std::string_view text) {
  const std::string valid = common::utf8_lossy(text);
  std::unique_ptr<gchar, decltype(&g_free)> lowered(g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size())),
                                                    &g_free);
  return lowered ? std::string(lowered.get()) : valid;
}

Expected<NameMatcher, std::string> build_name_matcher(std::string_view pattern) {
  // The substring is lowered once here. matches() lowers each entry name the same way, so the test
  // ignores case.
  if (!is_glob_pattern(pattern)) return NameMatcher(NameSubstring{lower_case(pattern)});
  auto glob = NameGlob::compile(pattern);
  if (!glob) return unexpected(fmt::format("invalid glob: {}", glob.error()));
  return NameMatcher(std::move(*glob));
}

namespace {

bool matches(const NameMatcher& matcher, std::string_view rel, std::string_view name) {
  // The glob is tried on the relative path and then on the bare name, so "*.cpp" finds "src/a.cpp"
  // through its name.
  if (const auto* glob = std::get_if<NameGlob>(&matcher)) return glob->matches(rel) || glob->matches(name);
  const auto& substring = std::get<NameSubstring>(matcher);
  return lower_case(name).find(substring.lowered) != std::string::npos;
}

}  // namespace

std::string find_files(const NameMatcher& matcher, const std::string& root, std::size_t limit,
                       std::size_t max_output_bytes, bool include_hidden, const std::atomic<bool>* stop) {
  // The footer reserve is taken from the byte limit without going below one byte. Example: 1000
  // gives 744, and 100 gives max(0, 1) = 1.
  const std::size_t budget = std::max<std::size_t>(max_output_bytes - std::min(max_output_bytes, kFooterReserve), 1);
  fs::OutputBuffer out(budget);
  std::size_t count = 0;
  bool stopped = false;

  fs::WalkOptions options;
  options.skip_hidden = !include_hidden;
  fs::Walker walker(root, std::move(options));
  std::string line;
  while (auto item = walker.next()) {
    // The flag is checked once per entry, so a set flag ends the walk at the next entry.
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
      stopped = true;
      break;
    }
    // Entries the walker could not read come back as errors and are skipped.
    if (!item->has_value()) continue;
    const fs::WalkEntry& entry = **item;
    // Depth 0 is the root folder itself, which is never listed.
    if (entry.depth == 0) continue;
    line = relative_slash_path(root, entry.path);
    if (!matches(matcher, line, common::utf8_lossy(entry.name))) continue;
    // The limit is checked only after a further match is found. The footer therefore says
    // "Stopped" only when a match beyond the limit exists; with limit 0 the first match ends the
    // walk.
    if (count == limit) {
      stopped = true;
      break;
    }
    // The slash is added after matching, so a pattern never has to allow for it.
    if (entry.kind == fs::EntryKind::Directory) line += '/';
    if (!out.push_line(line)) {
      stopped = true;
      break;
    }
    ++count;
  }

  std::string footer;
  if (stopped) {
    footer = fmt::format("[Stopped after {} results; narrow the pattern or the path.]", count);
  } else if (count > 0) {
    footer = fmt::format("[{} results]", count);
  } else {
    footer = "[No files found.]";
  }
  std::string text = out.take();
  if (!text.empty()) text += '\n';
  text += footer;
  return text;
}

}  // namespace quorvel::tools::search
