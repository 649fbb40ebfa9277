/*
 * Registers two routes on the test relay whose handlers share one State with this object through a
 * shared_ptr, so the handlers stay usable however long the relay keeps them. Each request records
 * its arrival time and picks its scripted answer under the mutex, then calls that answer outside
 * it. The static helpers build answers that always give the same status and JSON body.
 */
#include "pairing_relay.hpp"

#include <mutex>

namespace quorvel::test {

struct PairingRoutes::State {
  std::mutex mutex;
  Answer start;
  std::vector<Answer> polls;
  std::vector<Clock::time_point> start_times;
  std::vector<Clock::time_point> poll_times;
};

PairingRoutes::PairingRoutes(TestRelay& relay, Answer start, std::vector<Answer> polls)
    : state_(std::make_shared<State>()) {
  state_->start = std::move(start);
  state_->polls = std::move(polls);
  relay.add_route("POST", "/api/pair/start", [state = state_](const RecordedRequest& request) {
    Answer answer;
    {
      std::lock_guard lock(state->mutex);
      state->start_times.push_back(Clock::now());
      // The answer is copied so that it can run after the lock is released.
      answer = state->start;
    }
    return answer(request);
  });
  relay.add_route("POST", "/api/pair/poll", [state = state_](const RecordedRequest& request) {
    Answer answer;
    {
      std::lock_guard lock(state->mutex);
      // The index is the number of earlier polls, capped at the last answer: with answers
      // [pending, approved] the polls get pending, approved, approved and so on. Needs at least
      // one poll answer.
      const std::size_t index = std::min(state->poll_times.size(), state->polls.size() - 1);
      state->poll_times.push_back(Clock::now());
      answer = state->polls[index];
    }
    return answer(request);
  });
}

std::vector<PairingRoutes::Clock::time_point> PairingRoutes::start_times() const {
  std::lock_guard lock(state_->mutex);
  return state_->start_times;
}

std::vector<PairingRoutes::Clock::time_point> PairingRoutes::poll_times() const {
  std::lock_guard lock(state_->mutex);
  return state_->poll_times;
}

PairingRoutes::Answer PairingRoutes::reply(unsigned status, std::string body) {
  return [status, body = std::move(body)](const RecordedRequest&) { return RelayHttpReply{status, body}; };
}

PairingRoutes::Answer PairingRoutes::started(std::string user_code, std::string sign_in_address, std::uint64_t interval,
                                             std::uint64_t expires_in) {
  // verification_uri_complete is the address plus "?code=" and the user code; for example, "X" and
  // "AB" give "X?code=AB".
  nlohmann::json body = {{"device_code", "dc-1"},
                         {"user_code", user_code},
                         {"verification_uri", sign_in_address},
                         {"verification_uri_complete", sign_in_address + "?code=" + user_code},
                         {"interval", interval},
                         {"expires_in", expires_in}};
  return reply(200, body.dump());
}

PairingRoutes::Answer PairingRoutes::status(std::string word) {
  return reply(200, nlohmann::json{{"status", word}}.dump());
}

PairingRoutes::Answer PairingRoutes::approved(std::string device_id, std::string account) {
  return reply(200, nlohmann::json{{"status", "approved"}, {"device_id", device_id}, {"account", account}}.dump());
}

}  // namespace quorvel::test
