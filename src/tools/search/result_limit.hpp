#pragma once
// How many results a search call shows at most.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvel::tools::search {

inline constexpr std::uint64_t kDefaultMaxResults = 200;

/// The result limit of a call: absent is 200, 0 is 1, and no more than the context's listing
/// limit.
inline std::size_t effective_limit(std::optional<std::uint64_t> max_results, std::size_t listing_limit) {
  const std::uint64_t wanted = std::max<std::uint64_t>(max_results.value_or(kDefaultMaxResults), 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, listing_limit));
}

}  // namespace quorvel::tools::search
