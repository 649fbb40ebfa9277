#include "tools/git/index_gitlinks.hpp"

#include <climits>
#include <cstdint>
#include <optional>

namespace quorvel::tools::git {
namespace {

constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kGitlink = 0160000;
constexpr std::uint16_t kExtended = 0x4000;
constexpr std::uint16_t kNameMask = 0x0FFF;
// What one look keeps, whatever the index holds: a version-4 entry extends the name before it,
// so without a bound a few megabytes of entries that each add a byte make names of megabytes,
// and every gitlink a copy of its own. git itself refuses a path of PATH_MAX bytes or more.
constexpr std::size_t kNameLimit = PATH_MAX - 1;
constexpr std::size_t kGitlinkBytesLimit = 4 * 1024 * 1024;
// ctime, mtime (8 bytes each), dev, ino, mode, uid, gid, size (4 each).
constexpr std::size_t kStatBytes = 40;
constexpr std::size_t kModeOffset = 24;

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::uint16_t be16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

// git's offset varint (varint.c): none when it runs past the end or overflows.
std::optional<std::uint64_t> read_varint(std::string_view bytes, std::size_t& at) {
  if (at >= bytes.size()) return std::nullopt;
  auto c = static_cast<unsigned char>(bytes[at++]);
  std::uint64_t value = c & 127;
  while ((c & 128) != 0) {
    value += 1;
    if (value == 0 || (value >> 57) != 0 || at >= bytes.size()) return std::nullopt;
    c = static_cast<unsigned char>(bytes[at++]);
    value = (value << 7) + (c & 127);
  }
  return value;
}

Expected<std::vector<std::string>, std::string> read_entries(std::string_view index, std::size_t hash_size) {
  const std::string bad = "its index could not be read";
  const std::string too_long = "its index holds a path too long to look at";
  if (index.size() < 12 + hash_size || index.substr(0, 4) != "DIRC") return unexpected(bad);
  const std::uint32_t version = be32(index, 4);
  if (version < 2 || version > 4) return unexpected(bad);
  const std::uint32_t count = be32(index, 8);
  const std::size_t end = index.size() - hash_size;
  std::vector<std::string> gitlinks;
  std::size_t kept = 0;  // the bytes of the gitlinks' names
  std::string name;      // the previous entry's name, which version 4 shortens the next against
  std::size_t at = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t fixed = kStatBytes + hash_size + 2;
    if (end - at < fixed) return unexpected(bad);
    const std::uint32_t mode = be32(index, at + kModeOffset);
    const std::uint16_t flags = be16(index, at + kStatBytes + hash_size);
    std::size_t name_at = at + fixed;
    const bool extended = (flags & kExtended) != 0;
    if (extended) {
      if (version < 3) return unexpected(bad);
      name_at += 2;
    }
    if (name_at > end) return unexpected(bad);
    if (version == 4) {
      std::size_t cursor = name_at;
      const auto strip = read_varint(index, cursor);
      if (!strip || *strip > name.size() || cursor > end) return unexpected(bad);
      const std::size_t nul = index.find('\0', cursor);
      if (nul == std::string_view::npos || nul >= end) return unexpected(bad);
      if (name.size() - *strip + (nul - cursor) > kNameLimit) return unexpected(too_long);
      name.resize(name.size() - *strip);
      name.append(index.substr(cursor, nul - cursor));
      at = nul + 1;
    } else {
      const std::size_t nul = index.find('\0', name_at);
      if (nul == std::string_view::npos || nul >= end) return unexpected(bad);
      const std::size_t length = nul - name_at;
      if (length > kNameLimit) return unexpected(too_long);
      if ((flags & kNameMask) != kNameMask && (flags & kNameMask) != length) return unexpected(bad);
      name.assign(index.substr(name_at, length));
      // Entries are padded with NULs to a multiple of eight bytes, the name's own NUL included.
      const std::size_t size = (name_at - at + length + 8) & ~std::size_t{7};
      if (end - at < size) return unexpected(bad);
      at += size;
    }
    if ((mode & kTypeMask) == kGitlink) {
      kept += name.size();
      if (kept > kGitlinkBytesLimit) return unexpected(std::string("its index holds too many gitlinks to look at"));
      gitlinks.push_back(name);
    }
  }
  // A split index keeps most entries in a shared file this reader does not open.
  while (at + 8 <= end) {
    const std::string_view signature = index.substr(at, 4);
    const std::uint32_t size = be32(index, at + 4);
    if (signature == "link") return unexpected(std::string("its index is split"));
    if (end - at - 8 < size) return unexpected(bad);
    at += 8 + size;
  }
  if (at != end) return unexpected(bad);
  return gitlinks;
}

}  // namespace

Expected<std::vector<std::string>, std::string> index_gitlinks(std::string_view index, std::size_t hash_size) {
  return read_entries(index, hash_size);
}

}  // namespace quorvel::tools::git
