/*
 * Bounded capture of a child's output: chunks fill the head, anything beyond it goes to a tail
 * trimmed from the front, and finish_capture cleans both and notes the bytes dropped between them.
 */
#include "tools/process/capture.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/utf.hpp"
#include "tools/process/strip_escapes.hpp"

namespace quorvel::tools::process {

void CapturedStream::append(std::string_view chunk) {
  total += chunk.size();
  if (head.size() < kCaptureHeadBytes) {
    const std::size_t taken = std::min(chunk.size(), kCaptureHeadBytes - head.size());
    head.append(chunk.substr(0, taken));
    chunk.remove_prefix(taken);
  }
  tail.append(chunk);
  // Trimming only past 4 MiB, and back to 2 MiB, keeps erasing rare; e.g. a tail of 4 MiB plus 1
  // byte loses its first 2 MiB plus 1 byte.
  if (tail.size() > kCaptureTailLimit) tail.erase(0, tail.size() - kCaptureTailKeep);
}

std::string clean_output(std::string_view bytes) { return common::utf8_lossy(strip_escape_sequences(bytes)); }

std::string finish_capture(const CapturedStream& stream) {
  std::string text = clean_output(stream.head);
  const std::uint64_t kept = stream.head.size() + stream.tail.size();
  if (kept < stream.total) text += fmt::format("\n… [{} bytes omitted] …\n", stream.total - kept);
  text += clean_output(stream.tail);
  return text;
}

}  // namespace quorvel::tools::process
