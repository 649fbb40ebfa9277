#pragma once
// A small registry of tools for link tests, reporting what they did to a shared probe:
//   echo     answers with its arguments as compact JSON text (answers at once)
//   fail     fails with "the test tool failed" (answers at once)
//   wait     {"tag": text, "ms": number}: waits that long (cancellable), answers with the tag
//   big      {"bytes": number}: answers with that many 'x'
//   approve  asks the context's approver (tool "approve", summary "test action", risk write) and
//            answers with the outcome's name
//   throw    throws from inside the handler
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/tool.hpp"

namespace quorvel::test {

struct ToolProbe {
  /// Runs at the start of every call, before the tool's work.
  std::function<void(const std::string& tool)> on_call;

  std::vector<std::string> started() const {
    std::lock_guard lock(mutex);
    return started_;
  }
  std::vector<std::string> finished() const {
    std::lock_guard lock(mutex);
    return finished_;
  }
  std::size_t most_running() const {
    std::lock_guard lock(mutex);
    return most_running_;
  }
  std::size_t running() const {
    std::lock_guard lock(mutex);
    return running_;
  }
  /// Waits (bounded) until no "wait" call runs any more; whether that happened.
  bool wait_until_idle(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // Used by the tools.
  void start(const std::string& tag);
  void stop(const std::string& tag, bool completed);

 private:
  mutable std::mutex mutex;
  std::vector<std::string> started_;
  std::vector<std::string> finished_;
  std::size_t running_ = 0;
  std::size_t most_running_ = 0;
};

std::shared_ptr<const tools::ToolRegistry> make_test_tools(std::shared_ptr<ToolProbe> probe);

}  // namespace quorvel::test
