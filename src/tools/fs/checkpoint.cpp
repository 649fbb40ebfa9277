/*
 * Records what a file at an approved place held before a tool changes it, and keeps those records
 * in a bounded, locked store. capture_checkpoint reaches the place again on the blocking pool
 * without making folders, reads the file up to the context's size limit and turns the result into
 * a record. record_checkpoint then pushes that record into the context's store when one is set.
 * The store evicts its oldest entries past its count or byte cap. take removes the newest record,
 * or the newest one for a given path.
 */
#include "tools/fs/checkpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "tools/run_blocking.hpp"
#include "tools/fs/io_error.hpp"
#include "tools/fs/whole_file.hpp"

namespace quorvel::tools::fs {

namespace {

// A record of a missing file weighs zero bytes: it never uses byte budget but still counts toward
// the entry cap.
std::uint64_t length_of(const Checkpoint& checkpoint) { return checkpoint.previous ? checkpoint.previous->size() : 0; }

/// The outcome of looking at the file on the blocking pool.
struct Captured {
  // Missing is the default, so a plain Captured{} means the file, or its folder, did not exist.
  enum class State { Missing, TooLarge, Read } state = State::Missing;
  std::string bytes;
};

/// The state of the file at the approved place, read through its folder.
Expected<Captured, ToolError> capture_place_blocking(const std::vector<std::filesystem::path>& roots,
                                                     const ApprovedPlace& place, std::uint64_t limit) {
  const auto& path = place.resolved.path;
  auto reached = reach_place(roots, place, MissingFolders::Leave);
  if (!reached) return unexpected(std::move(reached.error()));
  if (reached->folder.get() < 0) {
    // A missing folder means the file is missing too; the ENOTDIR case, where the nearest item
    // above is not a folder, is reported as an inspect error instead.
    if (reached->absent_folder == ENOENT) return Captured{};
    return unexpected(io_error("inspect", path, common::IoError::from_errno(reached->absent_folder)));
  }
  struct stat info {};
  if (::fstatat(reached->folder.get(), reached->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Captured{};
    return unexpected(io_error("inspect", path, common::IoError::last()));
  }
  // Checking the size first skips reading a file already known to be over the limit; the read
  // below still reports TooLarge if the file grew after this stat.
  if (static_cast<std::uint64_t>(info.st_size) > limit) return Captured{Captured::State::TooLarge, {}};
  auto bytes = read_whole_file_at(reached->folder.get(), reached->name, limit);
  if (!bytes) {
    if (bytes.error().kind == WholeFileError::Kind::TooLarge) return Captured{Captured::State::TooLarge, {}};
    return unexpected(whole_file_error(path, bytes.error()));
  }
  return Captured{Captured::State::Read, std::move(*bytes)};
}

/// Turns what was found into a record (nothing when the file was too large to keep).
std::optional<Checkpoint> to_record(Captured captured, std::filesystem::path path, std::string_view op) {
  // Only an oversized file yields no record; a missing file yields one with no previous contents,
  // noting that nothing stood there.
  if (captured.state == Captured::State::TooLarge) return std::nullopt;
  Checkpoint checkpoint{std::move(path), std::nullopt, op, std::chrono::system_clock::now()};
  if (captured.state == Captured::State::Read) checkpoint.previous = std::move(captured.bytes);
  return checkpoint;
}

}  // namespace

void CheckpointStore::push(Checkpoint checkpoint) {
  const std::uint64_t length = length_of(checkpoint);
  // A single record larger than the whole byte cap is dropped before the store is touched: with
  // max_bytes_ 10, a 12-byte record is never stored.
  if (length > max_bytes_) return;
  std::lock_guard lock(mutex_);
  total_bytes_ += length;
  entries_.push_back(std::move(checkpoint));
  // Eviction is oldest first. With max_count_ 2 and two entries stored, pushing a third drops the
  // first and subtracts its length from the total.
  while (!entries_.empty() && (entries_.size() > max_count_ || total_bytes_ > max_bytes_)) {
    total_bytes_ -= length_of(entries_.front());
    entries_.pop_front();
  }
}

std::optional<Checkpoint> CheckpointStore::take(const std::filesystem::path* path) {
  std::lock_guard lock(mutex_);
  // Walks from the newest entry back; a null path matches any record, otherwise the first whose
  // path compares equal is taken.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (path != nullptr && it->path != *path) continue;
    // Converts the reverse iterator to the forward iterator of the same element, which erase
    // needs.
    auto chosen = std::next(it).base();
    Checkpoint taken = std::move(*chosen);
    entries_.erase(chosen);
    total_bytes_ -= length_of(taken);
    return taken;
  }
  return std::nullopt;
}

std::size_t CheckpointStore::count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t CheckpointStore::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

void push_checkpoint(CheckpointStore& store, Checkpoint checkpoint) { store.push(std::move(checkpoint)); }

asio::awaitable<Expected<std::optional<Checkpoint>, ToolError>> capture_checkpoint(const ToolContext& context,
                                                                                   ApprovedPlace place,
                                                                                   std::string_view op) {
  const std::uint64_t limit = context.max_file_bytes;
  // The path is copied out before place is moved into the job, because the record is built from it
  // afterwards.
  std::filesystem::path path = place.resolved.path;
  // The job owns its roots, place and limit, so nothing it uses on the blocking pool refers to the
  // suspended coroutine's frame; without a policy the roots are empty.
  auto job = [roots = context.policy ? context.policy->roots : std::vector<std::filesystem::path>{},
              place = std::move(place), limit] { return capture_place_blocking(roots, place, limit); };
  auto capturing = run_blocking(std::move(job));
  auto done = co_await std::move(capturing);
  if (!done) co_return unexpected(std::move(done.error()));
  co_return to_record(std::move(*done), std::move(path), op);
}

asio::awaitable<Expected<void, ToolError>> record_checkpoint(const ToolContext& context, ApprovedPlace place,
                                                             std::string_view op) {
  auto capturing = capture_checkpoint(context, std::move(place), op);
  auto captured = co_await std::move(capturing);
  if (!captured) co_return unexpected(std::move(captured.error()));
  // A file too large to keep, or a context without a store, records nothing yet still reports
  // success.
  if (*captured && context.checkpoints) push_checkpoint(*context.checkpoints, std::move(**captured));
  co_return Expected<void, ToolError>();
}

}  // namespace quorvel::tools::fs
