/*
 * Test double for the desktop dialogs. confirm records its title and message and returns the
 * answer fixed at construction. Every call appends one prefixed line to shown, in call order, so a
 * test can compare exactly what the user would have seen.
 */
#pragma once
// Boxes answered by the test: confirm gives a set answer, everything shown is recorded.
#include <chrono>
#include <string>
#include <vector>

#include "desktop/dialogs.hpp"

namespace quorvel::test {

class FakeDialogs final : public desktop::Dialogs {
 public:
  // Defaults to true, so confirm accepts unless a test asks for a refusal.
  explicit FakeDialogs(bool answer = true) : answer_(answer) {}

  bool confirm(std::string_view title, std::string_view message) override {
    shown.push_back("confirm: " + std::string(title) + " | " + std::string(message));
    return answer_;
  }
  void show_error(std::string_view message) override { shown.push_back("error: " + std::string(message)); }
  void show_information(std::string_view message) override { shown.push_back("information: " + std::string(message)); }
  void show_notice_for(std::string message, std::chrono::milliseconds limit) override {
    shown.push_back("notice for " + std::to_string(limit.count()) + "ms: " + message);
  }
  void show_notice(std::string message) override { shown.push_back("notice: " + message); }

  std::vector<std::string> shown;

 private:
  bool answer_;
};

}  // namespace quorvel::test
