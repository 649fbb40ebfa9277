#pragma once
// The HTTP client (libcurl with the system's trust store): one request at a time, each with its
// own connection, a total time limit, a bounded body, only http and https (redirects included,
// and never from https down to http), cancellable, with the error texts the program shows.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/expected.hpp"
#include "common/url.hpp"

namespace quorvel::platform {

/// The User-Agent of every request the program makes.
inline constexpr std::string_view kUserAgent = "Quorvel/" QUORVEL_VERSION;

/// The kind of a client failure; each has a fixed phrase.
enum class HttpErrorKind : std::uint8_t {
  Builder,   // "builder error": the request could not be made (bad header, no client)
  Request,   // "error sending request": no connection, TLS, time-out before the response head
  Redirect,  // "error following redirect": too many, or to a scheme that is not allowed
  Status,    // "HTTP status client error" / "HTTP status server error"
  Decode,    // "error decoding response body": reading or decoding the body failed
};

/// A failure of the client. `text()` is what a person reads, e.g.
/// "error sending request for url (http://127.0.0.1:9/api/pair/start)"; `detail` is the
/// underlying reason (libcurl's, or the decoder's), kept as the cause.
struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Request;
  std::optional<std::string> url;  // shown for sending, redirect and status errors
  std::uint16_t status = 0;        // for Status
  std::string detail;

  std::string text() const;
  /// The error with `detail` as its cause (when there is one).
  common::Error to_error() const;
};

/// The standard reason phrase of a status code ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(std::uint16_t status) noexcept;

struct HttpRequest {
  std::string method = "GET";
  common::Url url;
  /// Appended in order; a name must be a token and a value may hold only 0x20-0x7E and tab.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct HttpOptions {
  /// For the whole request: connecting, sending, redirects and reading the body to its end.
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  bool follow_redirects = true;
  /// At most this many body bytes are kept.
  std::size_t max_body_bytes = 1 << 20;
  /// A longer body fails with a decoding error when set; otherwise the rest is read, counted and
  /// dropped.
  bool fail_on_large_body = true;
  /// The request may only reach this machine: no proxy is used, and a connection whose peer is
  /// not a loopback address is dropped before anything is sent (a sending error).
  bool loopback_only = false;
};

struct HttpResponse {
  std::uint16_t status = 0;
  /// Response headers in order, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;              // at most max_body_bytes
  std::uint64_t body_bytes = 0;  // every body byte received
  common::Url url;               // the address that answered (after redirects)

  /// The first value of a header (name in lower case).
  std::optional<std::string_view> header(std::string_view name) const;
};

/// Whether a numeric address text ("127.0.0.1", "::1", "::ffff:127.0.0.1") is a loopback address.
bool is_loopback_address(std::string_view address);

/// The redirect rule: only to http or https, and never from https to http.
bool redirect_allowed(const common::Url& from, const common::Url& to);

/// A status error for 400 to 599, as the caller's check of the response.
std::optional<HttpError> status_error(const HttpResponse& response);

/// Sends one request and reads the whole response. Blocks; `cancel`, when given, aborts the
/// transfer soon after it becomes true (a sending error).
Expected<HttpResponse, HttpError> send_request(const HttpRequest& request, const HttpOptions& options,
                                               const std::atomic<bool>* cancel = nullptr);

/// `send_request` on the blocking pool. Cancelling the await aborts the transfer.
boost::asio::awaitable<Expected<HttpResponse, HttpError>> send_request_async(HttpRequest request, HttpOptions options);

}  // namespace quorvel::platform
