#pragma once
// Reading a whole file as text, the way fs_read and fs_edit do: folders, files above the
// text-file limit, special files and binary files are refused with a message that points the
// assistant to the right tool; everything else is decoded with decode_text.
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/expected.hpp"
#include "tools/text_codec.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::fs {

/// Reads and decodes the entry `name` of the open folder `folder` (never following a link there),
/// named `path` in messages; `limit` is the context's text-file limit (a file of exactly that size
/// is read). Blocking.
Expected<DecodedText, ToolError> read_text_file_at(int folder, const std::string& name,
                                                   const std::filesystem::path& path, std::uint64_t limit);

}  // namespace quorvel::tools::fs
