/*
 * Tests how Approvals settles a request by the first of three things to arrive: a local prompt's
 * answer, a decision delivered through the session relay, or the deadline. FakePrompt plays the
 * local prompt and FakeRelay plays the session's outgoing queue, recording each frame as JSON.
 * run_request starts a relay-side coroutine on the runtime, then blocks on request_approval and
 * times it. The tests check the outcome, the single log line, the frame types sent in order, the
 * ids, that nothing stays pending and whether a still-open prompt was cancelled.
 */
#include "agent/approvals.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "common/runtime.hpp"
#include "support/log_capture.hpp"

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;
using tools::ApprovalOutcome;
using tools::ApprovalRequest;
using Clock = std::chrono::steady_clock;

// Every fake delay below (20 ms prompts, a 40 ms relay answer, a 150 ms prompt) is far below one
// second, so cases not meant to time out settle before the deadline, while a Full relay's 2 s wait
// outlasts both values.
constexpr ApprovalTimings kTimings{1s, 100ms};

// The timer runs on the calling coroutine's executor; when the coroutine is cancelled, the wait
// throws, and FakePrompt relies on that to count cancellations.
asio::awaitable<void> sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

/// The local prompt: answers (yes, no or nothing) after a delay, or stays open until cancelled.
class FakePrompt final : public ApprovalPrompt {
 public:
  FakePrompt(std::optional<bool> answer, Clock::duration delay) : answer_(answer), delay_(delay) {}
  // An hour-long delay with no answer: within a test, only cancellation ends this prompt.
  static std::shared_ptr<FakePrompt> open() { return std::make_shared<FakePrompt>(std::nullopt, 1h); }

  // Each call is counted. A throw from the sleep means the request stopped waiting on the prompt,
  // so it is counted and rethrown, keeping the cancellation visible to Approvals.
  asio::awaitable<std::optional<bool>> ask(const ApprovalRequest&) override {
    ++asked_;
    try {
      co_await sleep_for(delay_);
    } catch (...) {
      ++cancelled_;
      throw;
    }
    co_return answer_;
  }

  int asked() const { return asked_; }
  int cancelled() const { return cancelled_; }

 private:
  std::optional<bool> answer_;
  Clock::duration delay_;
  // Atomic because ask runs on runtime threads while the test thread reads the counts.
  std::atomic<int> asked_{0};
  std::atomic<int> cancelled_{0};
};

/// A session's outgoing queue: records what is queued, or is closed, or is full at first (the
/// first message waits until its sender gives up; later ones find room).
class FakeRelay final : public OutgoingSender {
 public:
  enum class Mode { Open, Closed, Full };
  explicit FakeRelay(Mode mode = Mode::Open) : mode_(mode) {}

  asio::awaitable<bool> send(AgentMessage message) override {
    if (mode_ == Mode::Closed) co_return false;
    // exchange lets only the first send in Full mode wait. If the sender gives up first, the sleep
    // throws and the frame is never recorded, which is why the full-queue cases see only
    // approval_settled.
    if (mode_ == Mode::Full && !full_once_.exchange(true)) co_await sleep_for(2s);  // unless cancelled first
    std::lock_guard lock(mutex_);
    // Frames are kept as encoded text, and sent() parses them back, so the checks see what went
    // over the wire.
    sent_.push_back(encode_agent_message(message));
    co_return true;
  }

  // Returns a parsed copy taken under the lock, so it can be called while sends are still running.
  std::vector<json> sent() const {
    std::lock_guard lock(mutex_);
    std::vector<json> frames;
    for (const auto& text : sent_) frames.push_back(json::parse(text));
    return frames;
  }

  /// The id of the first approval_request, waiting (bounded) for it.
  asio::awaitable<std::string> requested_id() {
    // Polls 400 times every 5 ms, about two seconds in all, and returns an empty id when no
    // request appears; the cancellation test asserts that the id is non-empty.
    for (int i = 0; i < 400; ++i) {
      for (const auto& frame : sent()) {
        if (frame["type"] == "approval_request") co_return frame["approval_id"].get<std::string>();
      }
      co_await sleep_for(5ms);
    }
    co_return std::string();
  }

 private:
  Mode mode_;
  std::atomic<bool> full_once_{false};
  // Mutable so that the const sent() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

std::vector<std::string> types_of(const std::vector<json>& frames) {
  std::vector<std::string> types;
  for (const auto& frame : frames) types.push_back(frame["type"].get<std::string>());
  return types;
}

bool is_uuid_v4(const std::string& id) {
  // Lowercase hex only, with the version nibble fixed at 4 and the variant nibble limited to 8, 9,
  // a or b.
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, form);
}

// Risk::High must appear as "high" in the approval_request frame, as checked in the case table.
const ApprovalRequest kRequest{"fs_delete", "Delete old", policy::Risk::High};

struct Outcome {
  ApprovalOutcome outcome;
  Clock::duration elapsed;
};

/// Runs one request on the runtime while `relay_side` plays the relay.
Outcome run_request(common::Runtime& runtime, const std::shared_ptr<Approvals>& approvals,
                    asio::awaitable<void> relay_side) {
  // The relay side is spawned before blocking on the request so both run at once. get() waits for
  // it afterwards and rethrows anything it threw, and elapsed covers only request_approval.
  auto relay_done = asio::co_spawn(runtime.executor(), std::move(relay_side), asio::use_future);
  const auto start = Clock::now();
  const auto outcome = runtime.block_on(approvals->request_approval(kRequest));
  const auto elapsed = Clock::now() - start;
  relay_done.get();
  return Outcome{outcome, elapsed};
}

asio::awaitable<void> stay_silent() { co_return; }

/// Answers once the request has reached the relay, a little later (the prompt is up by then).
asio::awaitable<void> decide_when_asked(std::shared_ptr<Approvals> approvals, std::shared_ptr<FakeRelay> relay,
                                        std::optional<bool> decision) {
  // With no relay or no decision there is nothing to answer; the prompt or the deadline must
  // settle the request.
  if (!relay || !decision) co_return;
  const std::string id = co_await relay->requested_id();
  co_await sleep_for(40ms);
  approvals->deliver_decision(id, *decision);
}

/// Attaches (or, with no relay, detaches) a session's queue after a while.
asio::awaitable<void> set_relay_later(std::shared_ptr<Approvals> approvals, std::shared_ptr<FakeRelay> relay,
                                      Clock::duration delay) {
  co_await sleep_for(delay);
  approvals->set_relay(std::move(relay));
}

TEST(Approvals, SettlesByTheFirstAnswer) {
  enum class Prompt { None, Yes, No, NoAnswer, Open };
  using Mode = FakeRelay::Mode;
  // Each case sets the prompt's behaviour and the relay's mode (or none), then gives the expected
  // outcome, the frames queued and whether the deadline ends it.
  const struct {
    const char* name;
    Prompt prompt;
    std::optional<Mode> relay;     // none: offline
    std::optional<bool> decision;  // what the relay answers once it has seen the request
    ApprovalOutcome outcome;
    std::vector<std::string> sent;  // types queued to the relay, in order
    bool timed = false;             // ends by the deadline
  } cases[] = {
      {"relay approves",
       Prompt::None,
       Mode::Open,
       true,
       ApprovalOutcome::Approved,
       {"approval_request", "approval_settled"}},
      {"relay rejects",
       Prompt::None,
       Mode::Open,
       false,
       ApprovalOutcome::Rejected,
       {"approval_request", "approval_settled"}},
      {"relay stays silent",
       Prompt::None,
       Mode::Open,
       std::nullopt,
       ApprovalOutcome::TimedOut,
       {"approval_request", "approval_settled"},
       true},
      {"prompt says yes", Prompt::Yes, std::nullopt, std::nullopt, ApprovalOutcome::Approved, {}},
      {"prompt says no", Prompt::No, std::nullopt, std::nullopt, ApprovalOutcome::Rejected, {}},
      {"prompt gives no answer", Prompt::NoAnswer, std::nullopt, std::nullopt, ApprovalOutcome::TimedOut, {}, true},
      {"prompt gives no answer, relay approves",
       Prompt::NoAnswer,
       Mode::Open,
       true,
       ApprovalOutcome::Approved,
       {"approval_request", "approval_settled"}},
      {"relay decides while the prompt is open",
       Prompt::Open,
       Mode::Open,
       false,
       ApprovalOutcome::Rejected,
       {"approval_request", "approval_settled"}},
      {"prompt answers before the relay",
       Prompt::Yes,
       Mode::Open,
       std::nullopt,
       ApprovalOutcome::Approved,
       {"approval_request", "approval_settled"}},
      {"full queue: the prompt still decides",
       Prompt::Yes,
       Mode::Full,
       std::nullopt,
       ApprovalOutcome::Approved,
       {"approval_settled"}},
      {"full queue: the deadline still runs",
       Prompt::None,
       Mode::Full,
       std::nullopt,
       ApprovalOutcome::TimedOut,
       {"approval_settled"},
       true},
      {"closed queue: the prompt decides", Prompt::No, Mode::Closed, std::nullopt, ApprovalOutcome::Rejected, {}},
      {"no channel at all", Prompt::None, std::nullopt, std::nullopt, ApprovalOutcome::Unavailable, {}},
  };

  // Two threads, so the relay-side coroutine and the request can make progress at the same time.
  common::Runtime runtime(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<FakePrompt> prompt;
    switch (c.prompt) {
      case Prompt::None: break;
      case Prompt::Yes: prompt = std::make_shared<FakePrompt>(true, 20ms); break;
      case Prompt::No: prompt = std::make_shared<FakePrompt>(false, 20ms); break;
      case Prompt::NoAnswer: prompt = std::make_shared<FakePrompt>(std::nullopt, 20ms); break;
      case Prompt::Open: prompt = FakePrompt::open(); break;
    }
    // Prompt::None leaves prompt null, so Approvals has no local prompt to ask.
    auto approvals = std::make_shared<Approvals>(prompt, kTimings);
    auto relay = c.relay ? std::make_shared<FakeRelay>(*c.relay) : nullptr;
    // A null relay means the session is offline from the start.
    approvals->set_relay(relay);

    // Log lines are read from this mark on, so earlier cases do not leak into this one.
    const auto mark = test::LogCapture::instance().mark();
    const auto result = run_request(runtime, approvals, decide_when_asked(approvals, relay, c.decision));

    EXPECT_EQ(outcome_name(result.outcome), outcome_name(c.outcome));
    // Every settled request is logged; a request without any channel is not.
    const auto logged = test::LogCapture::instance().lines_since(mark);
    if (c.outcome == ApprovalOutcome::Unavailable) {
      EXPECT_TRUE(logged.empty());
    } else {
      EXPECT_EQ(logged, std::vector<std::string>{
                            fmt::format("INFO quorvel_agent::approvals: approval settled tool=fs_delete outcome={}",
                                        outcome_name(c.outcome))});
    }
    EXPECT_EQ(approvals->pending_count(), 0u);
    const auto sent = relay ? relay->sent() : std::vector<json>{};
    EXPECT_EQ(types_of(sent), c.sent);
    // Only cases with both a request and a settlement send two frames. The settlement must carry
    // the request's id.
    if (sent.size() == 2) {
      const json& asked = sent[0];
      EXPECT_TRUE(is_uuid_v4(asked["approval_id"].get<std::string>())) << asked;
      EXPECT_EQ(asked["tool"], "fs_delete");
      EXPECT_EQ(asked["summary"], "Delete old");
      EXPECT_EQ(asked["risk"], "high");
      EXPECT_EQ(sent[1]["approval_id"], asked["approval_id"]);
    }
    if (c.timed) {
      // The deadline counts from the queuing: after a full queue's bounded wait.
      const auto least = kTimings.deadline + (c.relay == Mode::Full ? kTimings.queue_limit : 0ms);
      EXPECT_GE(result.elapsed, least);
    } else {
      EXPECT_LT(result.elapsed, kTimings.deadline);
    }
    if (prompt) {
      // Each request asks the prompt exactly once, whatever settles it.
      EXPECT_EQ(prompt->asked(), 1);
      // A prompt still open when the request settles is no longer awaited.
      EXPECT_EQ(prompt->cancelled(), c.prompt == Prompt::Open ? 1 : 0);
    }
  }
}

TEST(Approvals, ALateAnswerIsIgnored) {
  common::Runtime runtime(2);
  auto prompt = std::make_shared<FakePrompt>(true, 10ms);
  auto approvals = std::make_shared<Approvals>(prompt, kTimings);
  auto relay = std::make_shared<FakeRelay>();
  approvals->set_relay(relay);

  const auto result = run_request(runtime, approvals, stay_silent());
  ASSERT_EQ(result.outcome, ApprovalOutcome::Approved);
  const auto id = relay->sent().at(0)["approval_id"].get<std::string>();
  // After settlement, a decision for the known id and one for an unknown id both change nothing:
  // no new frames, nothing pending.
  approvals->deliver_decision(id, false);
  approvals->deliver_decision("not-an-id", true);
  EXPECT_EQ(approvals->pending_count(), 0u);
  EXPECT_EQ(types_of(relay->sent()), (std::vector<std::string>{"approval_request", "approval_settled"}));
}

TEST(Approvals, SettledGoesToTheSessionOnlineAtTheEnd) {
  common::Runtime runtime(2);
  // The prompt answers at 150 ms. The relay, attached at 50 ms, misses the request frame but
  // receives the settlement.
  auto prompt = std::make_shared<FakePrompt>(true, 150ms);
  auto approvals = std::make_shared<Approvals>(prompt, kTimings);
  auto relay = std::make_shared<FakeRelay>();

  // Begun offline, a session comes online while the prompt is up.
  const auto result = run_request(runtime, approvals, set_relay_later(approvals, relay, 50ms));
  EXPECT_EQ(result.outcome, ApprovalOutcome::Approved);
  const auto sent = relay->sent();
  ASSERT_EQ(types_of(sent), std::vector<std::string>{"approval_settled"});
  EXPECT_TRUE(is_uuid_v4(sent[0]["approval_id"].get<std::string>()));

  // Begun online, the session ends before the answer: nothing is settled anywhere.
  auto second = std::make_shared<FakeRelay>();
  approvals->set_relay(second);
  // The relay is removed at 50 ms, before the 150 ms answer, so the request frame it got is never
  // followed by a settlement.
  const auto offline_end = run_request(runtime, approvals, set_relay_later(approvals, nullptr, 50ms));
  EXPECT_EQ(offline_end.outcome, ApprovalOutcome::Approved);
  EXPECT_EQ(types_of(second->sent()), std::vector<std::string>{"approval_request"});
}

TEST(Approvals, ACancelledRequestSendsNothingMoreAndLeavesNothingPending) {
  common::Runtime runtime(2);
  auto prompt = FakePrompt::open();
  auto approvals = std::make_shared<Approvals>(prompt, kTimings);
  auto relay = std::make_shared<FakeRelay>();
  approvals->set_relay(relay);

  // The request runs on a strand and is cancelled on it: a cancellation signal must not be
  // emitted concurrently with the operation it cancels.
  const auto mark = test::LogCapture::instance().mark();
  // The request and the later emit both go through this strand.
  auto strand = asio::make_strand(runtime.executor());
  asio::cancellation_signal cancel;
  auto finished = asio::co_spawn(strand, approvals->request_approval(kRequest),
                                 asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  const std::string id = runtime.block_on(relay->requested_id());
  ASSERT_FALSE(id.empty());
  // Polls for up to about two seconds until the prompt has been asked, so the cancel arrives while
  // the prompt is open.
  for (int i = 0; i < 400 && prompt->asked() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(approvals->pending_count(), 1u);
  asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  // The terminal cancellation surfaces as an exception from the future, and no settlement is
  // logged.
  EXPECT_ANY_THROW(finished.get());
  EXPECT_TRUE(test::LogCapture::instance().lines_since(mark).empty());

  EXPECT_EQ(approvals->pending_count(), 0u);
  // The cancelled request left no entry behind, so this decision changes nothing and no settlement
  // is sent.
  approvals->deliver_decision(id, true);  // finds nothing
  EXPECT_EQ(types_of(relay->sent()), std::vector<std::string>{"approval_request"});
  EXPECT_EQ(prompt->cancelled(), 1);
}

/// Approves the request for fs_write once both requests have reached the relay.
asio::awaitable<void> approve_fs_write(std::shared_ptr<Approvals> approvals, std::shared_ptr<FakeRelay> relay) {
  // Waits for up to about two seconds until both request frames are queued, then approves only
  // fs_write; fs_delete is left to run to its deadline.
  for (int i = 0; i < 400 && relay->sent().size() < 2; ++i) co_await sleep_for(5ms);
  for (const auto& frame : relay->sent()) {
    if (frame["tool"] == "fs_write") approvals->deliver_decision(frame["approval_id"].get<std::string>(), true);
  }
}

TEST(Approvals, ConcurrentRequestsHaveTheirOwnIds) {
  common::Runtime runtime(2);
  // No local prompt: the relay and the deadline are the only ways to settle.
  auto approvals = std::make_shared<Approvals>(nullptr, kTimings);
  auto relay = std::make_shared<FakeRelay>();
  approvals->set_relay(relay);

  auto first = asio::co_spawn(runtime.executor(), approvals->request_approval(kRequest), asio::use_future);
  auto second = asio::co_spawn(runtime.executor(),
                               approvals->request_approval(ApprovalRequest{"fs_write", "Write", policy::Risk::Write}),
                               asio::use_future);
  runtime.block_on(approve_fs_write(approvals, relay));
  // Waits for both futures; the first returns only when its deadline passes.
  const std::tuple both{first.get(), second.get()};

  EXPECT_EQ(std::get<0>(both), ApprovalOutcome::TimedOut);
  EXPECT_EQ(std::get<1>(both), ApprovalOutcome::Approved);
  const auto sent = relay->sent();
  // Two request frames and two settlements, one pair per request.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_NE(sent[0]["approval_id"], sent[1]["approval_id"]);
}

}  // namespace
}  // namespace quorvel::agent
