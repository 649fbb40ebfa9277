#pragma once
// Device-code pairing: a new device key is made, the relay starts a pairing and gives a short code
// that the tray shows, the relay's sign-in page opens in the browser, and the relay is asked at a
// fixed interval whether the user approved this computer. On approval the key goes to the
// credential store and the device record to the settings file.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "agent/device_key.hpp"
#include "common/error.hpp"
#include "common/expected.hpp"
#include "common/url.hpp"
#include "platform/http_client.hpp"
#include "platform/secret_store.hpp"

namespace quorvel::agent {

/// The relay's answer to the start request (the fields of an RFC 8628 device authorization).
struct StartResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  std::uint64_t interval = 0;    // seconds between polls
  std::uint64_t expires_in = 0;  // seconds until the code expires
  friend bool operator==(const StartResponse&, const StartResponse&) = default;
};

struct PollPending {
  friend bool operator==(const PollPending&, const PollPending&) = default;
};
struct PollApproved {
  std::string device_id;
  std::string account;
  friend bool operator==(const PollApproved&, const PollApproved&) = default;
};
struct PollDenied {
  friend bool operator==(const PollDenied&, const PollDenied&) = default;
};
struct PollExpired {
  friend bool operator==(const PollExpired&, const PollExpired&) = default;
};
using PollResponse = std::variant<PollPending, PollApproved, PollDenied, PollExpired>;

/// The failure of one exchange with the relay.
struct AgentError {
  enum class Kind : std::uint8_t { Http, Url };
  Kind kind = Kind::Http;
  platform::HttpError http;  // for Http
  std::string url_message;   // for Url: why the request address could not be made

  static AgentError from_http(platform::HttpError error) { return AgentError{Kind::Http, std::move(error), {}}; }
  static AgentError from_url(std::string message) { return AgentError{Kind::Url, {}, std::move(message)}; }

  /// "cannot reach Quorvel: {}" or "invalid relay URL: {}".
  std::string text() const;
  /// The error with the client's or the parser's error as its cause.
  common::Error to_error() const;
};

/// Reads the start answer: all six keys required, unknown keys ignored, a key twice refused; a
/// JSON array of the six values in order is accepted too. The error is the reader's message.
Expected<StartResponse, std::string> decode_start_response(std::string_view body);
/// Reads a poll answer, selected by its "status".
Expected<PollResponse, std::string> decode_poll_response(std::string_view body);

/// A request that runs out of this time fails like any transport or body failure.
inline constexpr std::chrono::milliseconds kRequestLimit = std::chrono::seconds(20);

/// POST /api/pair/start at the relay's host with {"device_name","platform"}.
boost::asio::awaitable<Expected<StartResponse, AgentError>> start_pairing(common::Url relay, std::string device_name,
                                                                          std::chrono::milliseconds limit);
boost::asio::awaitable<Expected<StartResponse, AgentError>> start_pairing(common::Url relay, std::string device_name);

/// POST /api/pair/poll at the relay's host with {"device_code","public_key"} (the key in base64).
boost::asio::awaitable<Expected<PollResponse, AgentError>> poll_pairing(common::Url relay, std::string device_code,
                                                                        PublicKey public_key,
                                                                        std::chrono::milliseconds limit);
boost::asio::awaitable<Expected<PollResponse, AgentError>> poll_pairing(common::Url relay, std::string device_code,
                                                                        PublicKey public_key);

/// The computer's name for the relay: COMPUTERNAME, else HOSTNAME (each when set and valid
/// UTF-8, even empty), else the kernel's host name, else "My computer".
std::string local_device_name();

/// Where the sign-in shows its code to the user (the desktop posts it to the tray).
class SignInView {
 public:
  virtual ~SignInView() = default;
  /// Shows "Confirm code {} in your browser". Never fails: a view that has gone drops it.
  virtual void show_user_code(const std::string& user_code) = 0;
};

struct PairingOptions {
  /// One second of the flow: the unit of `interval`, `expires_in` and the 20-second request
  /// limit. Tests shorten it.
  std::chrono::milliseconds second = std::chrono::seconds(1);
  /// Where the device key is kept; null means the desktop session's Secret Service.
  platform::SecretStore* store = nullptr;
  /// Opens the sign-in address (blocking); empty means platform::open_in_browser.
  std::function<Expected<void, common::Error>(const std::string& address)> open_browser;
};

/// The whole sign-in. On success the new key is in the credential store and the device record in
/// the settings file; the error is the reason the sign-in ended.
boost::asio::awaitable<Expected<void, common::Error>> pair_device(std::shared_ptr<SignInView> view,
                                                                  PairingOptions options);
boost::asio::awaitable<Expected<void, common::Error>> pair_device(std::shared_ptr<SignInView> view);

}  // namespace quorvel::agent
