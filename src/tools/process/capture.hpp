#pragma once
// What shell_run keeps of an output stream: the first 256 KiB, and a tail cut back to its last
// 2 MiB whenever it grows past 4 MiB, so memory stays bounded whatever the command prints. The
// answer shows head and tail, cleaned of escape sequences and made valid UTF-8, with a marker
// for what was dropped between them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::tools::process {

inline constexpr std::size_t kPipeReadSize = 16384;
inline constexpr std::size_t kCaptureHeadBytes = 262144;
inline constexpr std::size_t kCaptureTailLimit = 4194304;
inline constexpr std::size_t kCaptureTailKeep = 2097152;

struct CapturedStream {
  std::string head;
  std::string tail;
  std::uint64_t total = 0;

  /// Adds one chunk read from the pipe.
  void append(std::string_view chunk);
};

/// Escape sequences and control characters removed (line feeds kept), then the rest decoded as
/// UTF-8 with U+FFFD for each ill-formed sequence.
std::string clean_output(std::string_view bytes);

/// The cleaned head, "\n… [{} bytes omitted] …\n" when bytes were dropped between head and
/// tail, and the cleaned tail. Head and tail are cleaned apart: a sequence cut at their border
/// is lost or replaced.
std::string finish_capture(const CapturedStream& stream);

}  // namespace quorvel::tools::process
