#pragma once
// The test relay's pairing API, scripted per test: one answer to POST /api/pair/start and a list
// of answers to POST /api/pair/poll (the last one repeats). The requests themselves are in the
// relay's record; the times the requests arrived are kept here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/test_relay.hpp"

namespace quorvel::test {

class PairingRoutes {
 public:
  using Answer = std::function<RelayHttpReply(const RecordedRequest&)>;
  using Clock = std::chrono::steady_clock;

  PairingRoutes(TestRelay& relay, Answer start, std::vector<Answer> polls);

  /// When the start request and each poll arrived.
  std::vector<Clock::time_point> start_times() const;
  std::vector<Clock::time_point> poll_times() const;

  /// An answer that is always the same.
  static Answer reply(unsigned status, std::string body);
  /// A start answer with these values and the device code "dc-1".
  static Answer started(std::string user_code, std::string sign_in_address, std::uint64_t interval,
                        std::uint64_t expires_in);
  static Answer status(std::string word);  // {"status": word}
  static Answer approved(std::string device_id, std::string account);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::test
