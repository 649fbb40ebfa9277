#pragma once
// What fs_copy and fs_move share: their argument record, the resolution and authorisation of
// both paths, the checks that keep an existing destination from being clobbered, and the work
// itself (the tree copy and the rename). Also the directory creation fs_mkdir uses.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/expected.hpp"
#include "policy/path_policy.hpp"
#include "tools/args.hpp"
#include "tools/fs/approved_place.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::fs {

struct TransferArgs {
  std::string source;
  std::string destination;
  bool overwrite = false;
};

/// How many directory entries one copy visits at most; the next one stops it.
inline constexpr std::uint64_t kMaxCopyEntries = 10000;

/// Both paths of a copy or move, as the path policy resolved them, with what stood there when the
/// user was asked (see approved_place.hpp).
struct Transfer {
  ApprovedPlace source;
  ApprovedPlace destination;
};

/// Resolves the source, then the destination; refuses a source that cannot be found and a
/// destination at or below the source; then asks the gate for the source ("{verb} {path}") and
/// for the destination ("Write to {path}"), both as writes, stopping at the first refusal.
asio::awaitable<Expected<Transfer, ToolError>> resolve_transfer(const ToolContext& context, std::string tool,
                                                                TransferArgs args, std::string verb);

/// Both places of a transfer reached again after the approval.
struct ReachedTransfer {
  ReachedPlace source;
  ReachedPlace destination;
};

/// After the approval: reaches the source (which must still be the approved item) and the
/// destination (making its missing parent folders through the approved folder), then applies
/// the destination checks (check_destination_at) to what stands at the destination's name now.
/// Blocking.
Expected<ReachedTransfer, ToolError> reach_transfer(const std::vector<std::filesystem::path>& roots,
                                                    const Transfer& transfer, bool overwrite);

/// Copies a file, or a folder with everything in it, between two reached places, and answers the
/// number of files copied. Links inside a folder are left out; folders are walked depth first with
/// an explicit stack; more than kMaxCopyEntries entries stop the copy, leaving what was copied.
/// Without `overwrite` a destination that appeared meanwhile is not replaced. Every folder of the
/// tree is entered through the one above it without following a link (openat2 beneath the top
/// folders), so no link swapped in during the copy leads it outside either tree. Blocking.
Expected<std::uint64_t, ToolError> copy_tree_at(const ReachedPlace& source, const ReachedPlace& destination,
                                                bool overwrite);

/// Renames a reached place to another, through their open folders; an existing destination file
/// is replaced only with `replace` (without it, EEXIST). Blocking.
Expected<void, common::IoError> rename_at(const ReachedPlace& source, const ReachedPlace& destination, bool replace);

/// True when `path` is `base` or lies below it, compared component by component.
bool is_at_or_below(const std::filesystem::path& path, const std::filesystem::path& base);

/// The text of a destination that exists when overwrite is not set.
std::string destination_exists_text(const std::filesystem::path& destination);

}  // namespace quorvel::tools::fs

namespace quorvel::tools {

template <>
struct RecordSpec<fs::TransferArgs> {
  static constexpr std::string_view name = "TransferArgs";
  static constexpr std::string_view description = "";
  static auto fields() {
    using A = fs::TransferArgs;
    return std::make_tuple(
        field("source", &A::source, "File or directory to move or copy."),
        field("destination", &A::destination, "New path, including the file or directory name."),
        field("overwrite", &A::overwrite, "Replace an existing destination file. Defaults to false.").with_default());
  }
};

}  // namespace quorvel::tools
