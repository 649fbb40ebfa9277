#pragma once
// The undo history of the file tools: before fs_write or fs_edit changes a file, its previous
// contents (or the fact that it did not exist) are kept here, in memory, for fs_undo. Bounded to
// 500 records and 64 MiB of contents; the oldest records go first.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "tools/fs/approved_place.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools::fs {

/// One undo record.
struct Checkpoint {
  std::filesystem::path path;
  /// The whole raw contents at recording time; absent when the file did not exist.
  std::optional<std::string> previous;
  /// The tool that recorded it: "fs_write" or "fs_edit".
  std::string_view op;
  std::chrono::system_clock::time_point time;
};

class CheckpointStore {
 public:
  static constexpr std::uint64_t kMaxBytes = 64ULL * 1024 * 1024;
  static constexpr std::uint64_t kMaxCount = 500;

  explicit CheckpointStore(std::uint64_t max_bytes = kMaxBytes, std::uint64_t max_count = kMaxCount)
      : max_bytes_(max_bytes), max_count_(max_count) {}
  CheckpointStore(const CheckpointStore&) = delete;
  CheckpointStore& operator=(const CheckpointStore&) = delete;

  /// Adds a record as the newest and evicts the oldest until both bounds hold. A record whose
  /// contents alone exceed the byte bound is dropped.
  void push(Checkpoint checkpoint);

  /// Removes and returns the newest record, or with a path the newest record for that path
  /// (compared component by component); nothing when there is none.
  std::optional<Checkpoint> take(const std::filesystem::path* path = nullptr);

  std::size_t count() const;
  std::uint64_t total_bytes() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Checkpoint> entries_;
  std::uint64_t total_bytes_ = 0;
  const std::uint64_t max_bytes_;
  const std::uint64_t max_count_;
};

/// Adds a record to the store (see CheckpointStore::push).
void push_checkpoint(CheckpointStore& store, Checkpoint checkpoint);

/// Reads the current state of the file at a place the user approved into a record without storing
/// it: its contents, or an absent `previous` when the file does not exist. Nothing (and success)
/// when the file is larger than the context's text-file limit. Fails with "cannot inspect {}" or
/// "cannot read {}". The place is reached again (reach_place, so a place that changed records
/// nothing and fails) and the file is read through its open folder, so the record holds what
/// stands at the approved place and nothing a link swapped in leads to. record_checkpoint then
/// pushes the record into the context's store; callers await it before they write and return
/// its error without writing.
asio::awaitable<Expected<std::optional<Checkpoint>, ToolError>> capture_checkpoint(const ToolContext& context,
                                                                                   ApprovedPlace place,
                                                                                   std::string_view op);
asio::awaitable<Expected<void, ToolError>> record_checkpoint(const ToolContext& context, ApprovedPlace place,
                                                             std::string_view op);

}  // namespace quorvel::tools::fs
