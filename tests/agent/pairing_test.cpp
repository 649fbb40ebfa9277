/*
 * Drives the device sign-in flow, pair_device, against a local test relay whose start and poll
 * routes return scripted answers, with time scaled so one flow second is 100 ms. A SignIn bundles
 * a temporary home holding the settings file, an in-memory credential store, a view that records
 * the user code and a browser hook that records the address. The tests check the exact requests
 * and their spacing, and every way a sign-in fails, after which nothing is stored. They also check
 * that saved settings keep changes made during the flow, that huge times do not overflow, the
 * device name, and how the relay's answers are decoded.
 */
#include "agent/pairing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <openssl/evp.h>

#include <future>
#include <mutex>
#include <thread>

#include "agent/settings.hpp"
#include "common/runtime.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/memory_secret_store.hpp"
#include "support/pairing_relay.hpp"
#include "support/temp_home.hpp"
#include "support/test_relay.hpp"

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::MemorySecretStore;
using test::PairingRoutes;
using test::RecordedRequest;
using test::TestRelay;

// One second of the flow in these tests: the poll floor is 2 of them, the request limit 20.
constexpr auto kSecond = 100ms;

// The alternate format writes the whole error chain, each cause after a colon, and the expected
// messages below spell it out in full.
std::string chain_of(const common::Error& error) { return fmt::format("{:#}", error); }

// Records each user code shown. The mutex is there because the flow runs on a runtime's threads
// while the test reads the codes from its own thread.
class RecordingView final : public SignInView {
 public:
  void show_user_code(const std::string& code) override {
    std::lock_guard lock(mutex);
    codes.push_back(code);
  }
  std::mutex mutex;
  std::vector<std::string> codes;
};

// Everything one sign-in runs against: a home with a settings file naming the relay, an
// in-memory credential store and a browser that only notes the address.
struct SignIn {
  test::TempHome home;
  MemorySecretStore store;
  std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
  std::vector<std::string> opened;
  std::optional<common::Error> browser_failure;
  // Starts with no relay, the Developer profile, one path and no device record; the constructor
  // fills in the relay and saves the settings.
  Settings settings{"", policy::PermissionProfile::Developer, {"/work"}, std::nullopt};

  explicit SignIn(std::string relay) {
    // COMPUTERNAME takes precedence in local_device_name, as the device-name test shows, so every
    // start request names the device test-box.
    home.set_env("COMPUTERNAME", "test-box");
    settings.relay = std::move(relay);
    EXPECT_TRUE(save_settings(settings));
  }

  Expected<void, common::Error> run() {
    // Blocks until the flow ends, on a two-thread runtime of its own.
    common::Runtime runtime(2);
    return runtime.block_on(pair_device(view, options()));
  }

  PairingOptions options() {
    PairingOptions options;
    // Scales each flow second to kSecond, so the 2-second poll floor is 200 ms here.
    options.second = kSecond;
    options.store = &store;
    // The hook captures this, so the options must not outlive the SignIn. The address is recorded
    // before any set failure is returned, so a failing browser still shows which address was
    // tried.
    options.open_browser = [this](const std::string& address) -> Expected<void, common::Error> {
      opened.push_back(address);
      if (browser_failure) return unexpected(*browser_failure);
      return {};
    };
    return options;
  }

  // Reads the entry the flow stores the device key in; an empty result means nothing was kept.
  std::optional<platform::SecretBytes> stored_key() const { return store.secret(kDeviceKeyService, kDeviceKeyUser); }
};

// EVP_EncodeBlock writes padded base64 and a terminating zero. A 32-byte key gives ceil(32 / 3) *
// 4 = 44 characters, well within the 64-byte buffer.
std::string base64_of(const PublicKey& key) {
  unsigned char out[64] = {};
  const int length = EVP_EncodeBlock(out, key.data(), static_cast<int>(key.size()));
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
}

TEST(Pairing, ApprovalStoresTheKeyAndTheDeviceAndKeepsChangesMadeMeanwhile) {
  TestRelay relay;
  // A relay address with a path and query of its own: the requests go to the root of its host.
  SignIn sign_in(relay.base_url() + "/base/path/?q=1");
  const std::string poll_url = relay.base_url() + "/api/pair/poll";
  // The polls answer, in order: pending, a server error, a body that is not JSON, an unknown
  // status, an approval without its account field, and finally a full approval. Only the last one
  // ends the flow, and each of the four in between is logged as a failed poll.
  PairingRoutes routes(
      relay, PairingRoutes::started("ABCD-1234", relay.base_url() + "/pair", 0, 600),
      {PairingRoutes::status("pending"), PairingRoutes::reply(500, "oops"), PairingRoutes::reply(200, "not json"),
       PairingRoutes::status("sideways"), PairingRoutes::reply(200, R"({"status":"approved","device_id":"dev-9"})"),
       [&sign_in](const RecordedRequest& request) {
         // While the user confirms the code, they switch to Read-only in the tray.
         auto current = load_settings();
         // Changes the settings file from outside the flow before the approval arrives. The final
         // check shows the device record was merged into these settings, not into the copy read at
         // the start.
         current->profile = policy::PermissionProfile::ReadOnly;
         EXPECT_TRUE(save_settings(*current));
         return PairingRoutes::approved("dev-9", "ada@example.com")(request);
       }});

  const std::size_t mark = LogCapture::instance().mark();
  auto result = sign_in.run();
  ASSERT_TRUE(result) << chain_of(result.error());

  // The requests, byte for byte.
  const auto requests = relay.requests();
  // One start and six polls, one for each scripted poll answer.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/pair/start");
  // The device name is the COMPUTERNAME value SignIn set.
  EXPECT_EQ(requests[0].body, R"({"device_name":"test-box","platform":"linux"})");
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("user-agent"), "Quorvel/0.1.0");
  }
  const auto key = sign_in.stored_key();
  ASSERT_TRUE(key);
  // The stored secret is the 83-byte version-2 document, so it holds the public key as well.
  EXPECT_EQ(key->size(), 83u);
  auto parsed = DeviceKey::from_pkcs8(*key);
  ASSERT_TRUE(parsed);
  // Every poll sends the same body: the device code from the start answer and the base64 public
  // key of the stored key.
  const std::string poll_body =
      fmt::format(R"({{"device_code":"dc-1","public_key":"{}"}})", base64_of(parsed->public_key()));
  EXPECT_EQ(base64_of(parsed->public_key()).size(), 44u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].target, "/api/pair/poll");
    EXPECT_EQ(requests[i].body, poll_body);
  }

  // The code was shown and the sign-in page opened; interval 0 still waits 2 seconds per poll.
  EXPECT_EQ(sign_in.view->codes, std::vector<std::string>{"ABCD-1234"});
  EXPECT_EQ(sign_in.opened, std::vector<std::string>{relay.base_url() + "/pair?code=ABCD-1234"});
  const auto starts = routes.start_times();
  const auto polls = routes.poll_times();
  // Even with interval 0, each poll comes at least two flow seconds after the request before it.
  ASSERT_EQ(polls.size(), 6u);
  EXPECT_GE(polls[0] - starts[0], 2 * kSecond);
  for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i] - polls[i - 1], 2 * kSecond);

  // The device record joined the settings as the user left them.
  auto after = load_settings();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (Settings{sign_in.settings.relay,
                              policy::PermissionProfile::ReadOnly,
                              {"/work"},
                              DeviceRecord{"dev-9", "ada@example.com"}}));

  // A pending answer logs nothing. The server error and the three undecodable answers each log one
  // line, and then the approval logs paired.
  const std::string failed = "WARN Quorvel::controller: pairing poll failed: cannot reach Quorvel: ";
  EXPECT_EQ(LogCapture::instance().lines_since(mark),
            (std::vector<std::string>{
                failed + "HTTP status server error (500 Internal Server Error) for url (" + poll_url + ")",
                failed + "error decoding response body",
                failed + "error decoding response body",
                failed + "error decoding response body",
                "INFO Quorvel::controller: paired",
            }));
}

TEST(Pairing, EveryWayASignInEnds) {
  struct Case {
    std::string name;
    std::string relay_text;  // "" for the test relay's address
    PairingRoutes::Answer start;
    std::vector<PairingRoutes::Answer> polls;
    std::string expected;  // the whole chain
    int polls_made;        // -1: at least one
    // Runs before the flow, to make the browser or the store fail.
    std::function<void(SignIn&)> prepare = {};
  };
  // The cases for a relay at `base`.
  const auto cases_at = [](const std::string& base) {
    // A start answer with user code C-1, a sign-in address on the relay, and the given poll
    // interval and lifetime in flow seconds.
    const auto started = [&base](std::uint64_t interval, std::uint64_t expires_in) {
      return PairingRoutes::started("C-1", base + "/pair", interval, expires_in);
    };
    const std::string start_url = base + "/api/pair/start";
    const auto pending = PairingRoutes::status("pending");
    // Some expected chains repeat a cause, where the flow wraps an error whose own source carries
    // the same text. polls_made counts poll requests only, never the start request.
    return std::vector<Case>{
        {"start refused",
         "",
         PairingRoutes::reply(404, "{}"),
         {pending},
         "cannot reach Quorvel: HTTP status client error (404 Not Found) for url (" + start_url +
             "): HTTP status client error (404 Not Found) for url (" + start_url + ")",
         0},
        {"start answer incomplete",
         "",
         PairingRoutes::reply(200, R"({"device_code":"d","user_code":"u"})"),
         {pending},
         "cannot reach Quorvel: error decoding response body: error decoding response body: "
         "missing field `verification_uri`",
         0},
        {"denied",
         "",
         started(0, 600),
         {pending, PairingRoutes::status("denied")},
         "the request was denied in the browser",
         2},
        {"expired answer",
         "",
         started(1, 600),
         {PairingRoutes::status("expired")},
         "the pairing code expired; try again",
         1},
        {"expired before the first poll", "", started(1, 0), {pending}, "the pairing code expired; try again", 0},
        {"deadline passes while pending", "", started(0, 3), {pending}, "the pairing code expired; try again", -1},
        {"relay not a URL", "relay.example.com", started(1, 600), {pending}, "relative URL without a base", 0},
        {"relay without a host", "https://", started(1, 600), {pending}, "empty host", 0},
        {"plain http to another host",
         "http://relay.example.com",
         started(1, 600),
         {pending},
         "invalid relay URL: plain http is only allowed for a relay on this computer: "
         "plain http is only allowed for a relay on this computer",
         0},
        {"sign-in address not http(s)",
         "",
         PairingRoutes::reply(200, R"({"device_code":"d","user_code":"u","verification_uri":"x",)"
                                   R"("verification_uri_complete":"file:///etc/passwd","interval":1,"expires_in":9})"),
         {pending},
         "cannot open the browser: the sign-in address is not an https address: file:///etc/passwd",
         0},
        {"browser fails",
         "",
         started(1, 600),
         {pending},
         "cannot open the browser: no browser here",
         0,
         [](SignIn& s) { s.browser_failure = common::Error("no browser here"); }},
        {"credential store fails",
         "",
         started(0, 600),
         {PairingRoutes::approved("d", "a")},
         "cannot store the device key: Platform secure storage failure: locked",
         1,
         [](SignIn& s) { s.store.fail_with(platform::SecretStoreError::platform_failure("locked")); }},
    };
  };
  // The count comes from a throwaway list. Each case is then built again for a fresh relay,
  // because that relay's address appears in the expected texts.
  const std::size_t count = cases_at("").size();
  for (std::size_t i = 0; i < count; ++i) {
    TestRelay relay;
    // Copies the i-th case so it outlives the temporary vector.
    const Case c = cases_at(relay.base_url())[i];
    SCOPED_TRACE(c.name);
    PairingRoutes routes(relay, c.start, c.polls);
    // Cases that test a bad relay setting give their own text; the rest use the test relay.
    SignIn sign_in(c.relay_text.empty() ? relay.base_url() : c.relay_text);
    if (c.prepare) c.prepare(sign_in);

    auto result = sign_in.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(chain_of(result.error()), c.expected);
    // -1 marks the deadline case, where only a lower bound on the number of polls is fixed.
    if (c.polls_made >= 0) {
      EXPECT_EQ(routes.poll_times().size(), static_cast<std::size_t>(c.polls_made));
    } else {
      EXPECT_GE(routes.poll_times().size(), 1u);
    }
    // Nothing is stored by a sign-in that did not complete.
    EXPECT_FALSE(sign_in.stored_key());
    // The settings file is left exactly as the constructor saved it.
    EXPECT_EQ(load_settings().value(), sign_in.settings);
  }
}

TEST(Pairing, ASaveThatFailsTakesTheNewKeyAway) {
  TestRelay relay;
  SignIn sign_in(relay.base_url());
  // An older secret is put in the entry before the flow starts.
  sign_in.store.open_entry(kDeviceKeyService, kDeviceKeyUser).value()->store_secret(std::vector<std::uint8_t>{1, 2, 3});
  const auto path = settings_path().value();
  // The only poll answer first spoils the settings file, so the flow fails when it saves the
  // device record after approval.
  PairingRoutes routes(relay, PairingRoutes::started("C-1", relay.base_url() + "/pair", 0, 600),
                       {[&path](const RecordedRequest& request) {
                         // The file turns unreadable while the user confirms the code.
                         test::write_file(path, "relay = \n");
                         return PairingRoutes::approved("d", "a")(request);
                       }});
  auto result = sign_in.run();
  ASSERT_FALSE(result);
  // The error names the settings file that could not be read.
  EXPECT_TRUE(chain_of(result.error()).starts_with(path.string() + " is not valid: ")) << chain_of(result.error());
  // Afterwards the entry holds nothing: neither the new key nor the three bytes stored before.
  EXPECT_FALSE(sign_in.stored_key());
}

TEST(Pairing, AStartThatGetsNoAnswerFailsAfterTheRequestLimit) {
  // A server that never answers, so each start attempt can only run out of time.
  test::LoopbackHttpServer silent([](const test::HttpExchange&) { return test::no_answer(); });
  SignIn sign_in(silent.base_url());
  auto result = sign_in.run();
  ASSERT_FALSE(result);
  const std::string sending = "error sending request for url (" + silent.base_url() + "/api/pair/start)";
  // The chain wraps the same sending error twice; the causes after that are not checked here.
  EXPECT_TRUE(chain_of(result.error()).starts_with("cannot reach Quorvel: " + sending + ": " + sending + ": "))
      << chain_of(result.error());
}

TEST(Pairing, HugeTimesSaturate) {
  // A code that lives "for ever" does not expire at once.
  {
    TestRelay relay;
    SignIn sign_in(relay.base_url());
    // A lifetime of UINT64_MAX flow seconds must not overflow into a deadline that has already
    // passed, so the approval is reached.
    PairingRoutes routes(relay, PairingRoutes::started("C-1", relay.base_url() + "/pair", 0, UINT64_MAX),
                         {PairingRoutes::approved("d", "a")});
    auto result = sign_in.run();
    ASSERT_TRUE(result) << chain_of(result.error());
  }
  // An interval that cannot be represented waits, rather than polling at once; the sign-in ends
  // when it is cancelled.
  TestRelay relay;
  SignIn sign_in(relay.base_url());
  // An interval of UINT64_MAX must not wrap to a zero wait.
  PairingRoutes routes(relay, PairingRoutes::started("C-1", relay.base_url() + "/pair", UINT64_MAX, 600),
                       {PairingRoutes::approved("d", "a")});
  // One thread, so the posted cancellation runs on the same thread as the flow.
  common::Runtime runtime(1);
  boost::asio::cancellation_signal signal;
  std::promise<void> ended;
  boost::asio::co_spawn(
      runtime.executor(), pair_device(sign_in.view, sign_in.options()),
      boost::asio::bind_cancellation_slot(signal.slot(), [&ended](std::exception_ptr, auto) { ended.set_value(); }));
  // Waits up to about 2 s for the code to appear, which means the start was answered and the wait
  // before the first poll has begun.
  for (int i = 0; i < 200 && sign_in.view->codes.empty(); ++i) std::this_thread::sleep_for(10ms);
  // Four flow seconds is twice the floor: long enough for a poll to have gone out if the interval
  // had collapsed to the floor.
  std::this_thread::sleep_for(4 * kSecond);
  // emit is posted to the runtime rather than called from the test thread, since a Boost.Asio
  // cancellation_signal is not safe to use from several threads at once.
  boost::asio::post(runtime.executor(), [&signal] { signal.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  // No poll was sent at all.
  EXPECT_EQ(routes.poll_times().size(), 0u);
  EXPECT_FALSE(sign_in.stored_key());
}

TEST(Pairing, TheDeviceName) {
  test::TempHome home;
  struct Case {
    std::optional<std::string> computer;
    std::optional<std::string> host;
    std::string expected;  // "*" for the kernel's host name
  };
  // COMPUTERNAME wins when set, even when empty. A value containing the byte 0xFF, which UTF-8
  // never uses, falls back to HOSTNAME. With COMPUTERNAME unset, HOSTNAME is used even when empty.
  // With both unset, the kernel's host name is used.
  const Case cases[] = {
      {"box", "other", "box"},           {"", "other", ""}, {"bad\xFF", "other", "other"}, {std::nullopt, "", ""},
      {std::nullopt, std::nullopt, "*"},
  };
  // One byte is kept out of the size passed to gethostname, so the buffer stays terminated even if
  // the name is cut short.
  char kernel[256] = {};
  ::gethostname(kernel, sizeof kernel - 1);
  for (const auto& c : cases) {
    home.set_env("COMPUTERNAME", c.computer);
    home.set_env("HOSTNAME", c.host);
    EXPECT_EQ(local_device_name(), c.expected == "*" ? std::string(kernel) : c.expected);
  }
}

TEST(Pairing, ReadingTheRelaysAnswers) {
  const std::string full =
      R"({"device_code":"d","user_code":"u","verification_uri":"v","verification_uri_complete":"w","interval":5,"expires_in":900)";
  // Both the object form and the array form must decode to these values.
  const StartResponse expected{"d", "u", "v", "w", 5, 900};
  // Unknown keys are ignored, and a six-element array fills the fields by position. A repeated
  // key, a missing field, a negative or fractional number, a short array, a bare string or nesting
  // beyond the recursion limit is refused with the message shown.
  const std::pair<std::string, std::string> starts[] = {
      {full + R"(,"extra":[1,{"x":2}]})", ""},
      {R"(["d","u","v","w",5,900])", ""},
      {full + R"(,"user_code":"again"})", "duplicate field `user_code`"},
      {R"({"device_code":"d","verification_uri":"v"})", "missing field `user_code`"},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","verification_uri_complete":"w","interval":-1,"expires_in":9})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"device_code":"d","user_code":"u","verification_uri":"v","verification_uri_complete":"w","interval":1.5,"expires_in":9})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"(["d","u","v","w",5])", "invalid length 5, expected struct StartResponse with 6 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct StartResponse"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
  };
  for (const auto& [body, error] : starts) {
    auto decoded = decode_start_response(body);
    if (error.empty()) {
      ASSERT_TRUE(decoded) << body << ": " << decoded.error();
      EXPECT_EQ(*decoded, expected);
    } else {
      ASSERT_FALSE(decoded) << body;
      EXPECT_EQ(decoded.error(), error);
    }
  }
  // Truncated JSON is refused as well.
  EXPECT_FALSE(decode_start_response("{").has_value());

  // The status key selects the variant wherever it appears in the object. Status values match in
  // lower case only, and an approval needs both device_id and account.
  const std::pair<std::string, std::variant<PollResponse, std::string>> polls[] = {
      {R"({"status":"pending","extra":1})", PollPending{}},
      {R"({"status":"denied"})", PollDenied{}},
      {R"({"status":"expired"})", PollExpired{}},
      {R"({"account":"a","status":"approved","device_id":"d"})", PollApproved{"d", "a"}},
      {R"({"status":"approved","device_id":"d"})", std::string("missing field `account`")},
      {R"({"other":1})", std::string("missing field `status`")},
      {R"({"status":"Pending"})",
       std::string("unknown variant `Pending`, expected one of `pending`, `approved`, `denied`, `expired`")},
      {R"({"status":"pending","status":"approved"})", std::string("duplicate field `status`")},
      {R"([1])", std::string("invalid type: sequence, expected internally tagged enum PollResponse")},
  };
  for (const auto& [body, expected_poll] : polls) {
    auto decoded = decode_poll_response(body);
    if (const auto* error = std::get_if<std::string>(&expected_poll)) {
      ASSERT_FALSE(decoded) << body;
      EXPECT_EQ(decoded.error(), *error);
    } else {
      ASSERT_TRUE(decoded) << body << ": " << decoded.error();
      EXPECT_EQ(*decoded, std::get<PollResponse>(expected_poll));
    }
  }
}

}  // namespace
}  // namespace quorvel::agent
