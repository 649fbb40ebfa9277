#include "tools/process/session_output.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::tools::process {

SessionOutput::WakeChannel SessionOutput::make_wake_channel() {
  auto [sender, receiver] = common::LatestValue<char>::channel(0);
  return WakeChannel{std::move(sender), std::move(receiver)};
}

SessionOutput::SessionOutput() : wake_(make_wake_channel()) {}

void SessionOutput::append(std::string_view chunk) {
  {
    std::lock_guard lock(mutex_);
    buffer_.append(chunk);
    const std::size_t kept = buffer_.size() - front_;
    if (kept > kKeptBytes) {
      const std::size_t drop = kept - kKeptBytes;
      front_ += drop;
      discarded_ += drop;
    }
    // Compact only once the dropped prefix is as large as the window itself.
    if (front_ >= kKeptBytes) {
      buffer_.erase(0, front_);
      front_ = 0;
    }
  }
  // Nobody waiting: the wake-up is lost, which is fine, since every wait registers before it
  // looks at the state.
  wake_.sender.send(0);
}

void SessionOutput::finish() {
  {
    std::lock_guard lock(mutex_);
    eof_ = true;
  }
  // Nobody waiting: the wake-up is lost, which is fine, since every wait registers before it
  // looks at the state.
  wake_.sender.send(0);
}

SessionOutput::State SessionOutput::state() const {
  std::lock_guard lock(mutex_);
  return State{discarded_ + (buffer_.size() - front_), eof_};
}

SessionOutput::Since SessionOutput::read_since(std::uint64_t start) const {
  std::lock_guard lock(mutex_);
  const std::uint64_t from = std::max(start, discarded_);
  const std::uint64_t end = discarded_ + (buffer_.size() - front_);
  Since since;
  since.end = end;
  since.skipped = from - start;
  if (from < end) since.bytes.assign(buffer_, front_ + (from - discarded_), end - from);
  return since;
}

SessionOutput::Wake SessionOutput::subscribe() const {
  Wake wake = wake_.prototype;
  wake.mark_seen();
  return wake;
}

}  // namespace quorvel::tools::process
