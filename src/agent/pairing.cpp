/*
 * Pairs this computer with an account through a device-code sign-in against the relay. pair_device
 * loads the settings and generates a key held in memory. It then asks the relay to start pairing,
 * shows the user code and opens the relay's sign-in address in the browser. It polls until the
 * relay answers approved, denied or expired, or the code's lifetime runs out. Only after approval
 * is the private key written to the secret store and the device recorded in the settings; if
 * recording fails, the stored key is removed again. The relay's JSON answers are parsed with a
 * depth limit and a check for repeated top-level keys, then decoded field by field.
 */
#include "agent/pairing.hpp"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <limits>
#include <set>

#include "agent/settings.hpp"
#include "common/base64.hpp"
#include "common/log.hpp"
#include "common/product.hpp"
#include "common/runtime.hpp"
#include "common/utf.hpp"
#include "platform/browser.hpp"
#include "tools/args.hpp"

namespace quorvel::agent {

namespace {

namespace asio = boost::asio;
namespace log = common::log;
using common::Error;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "Quorvel::controller";
// Returned both when the relay answers expired and when the local deadline passes first.
constexpr std::string_view kExpired = "the pairing code expired; try again";
constexpr std::string_view kDenied = "the request was denied in the browser";
// The relay's answers are a few hundred bytes.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
// Opening an object or array at this depth or deeper makes the parse fail with "recursion limit
// exceeded".
constexpr int kMaxJsonDepth = 128;
// The relay may ask for any interval; polling faster than this is never done.
constexpr std::uint64_t kMinPollSeconds = 2;

// ---- reading the relay's answers ----

struct ParsedBody {
  json value;
  std::optional<std::string> duplicate_key;  // the first key given twice in the top-level object
};

// A callback sees every parse event: it stops nesting at kMaxJsonDepth and records keys repeated
// in the top-level object, whose parsed value holds each key only once.
Expected<ParsedBody, std::string> parse_body(std::string_view body) {
  ParsedBody parsed;
  std::set<std::string> keys;
  bool too_deep = false;
  const json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& value) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      too_deep = true;
      // Returning false discards that element without throwing, so the flag is what turns the
      // result into an error.
      return false;
    }
    // Depth 1 holds the top-level object's own keys, while nested objects may repeat keys freely.
    // Only the first repeat is kept: keys a, b, a record a.
    if (event == json::parse_event_t::key && depth == 1 && value.is_string()) {
      if (!keys.insert(value.get<std::string>()).second && !parsed.duplicate_key)
        parsed.duplicate_key = value.get<std::string>();
    }
    return true;
  };
  try {
    parsed.value = json::parse(body.begin(), body.end(), callback);
  } catch (const json::exception& error) {
    std::string_view text = error.what();
    // The library's messages start with a bracketed id; everything up to the closing bracket and
    // its space is dropped, leaving only the explanation.
    if (const auto end = text.find("] "); text.starts_with("[json.exception") && end != std::string_view::npos) {
      text.remove_prefix(end + 2);
    }
    return unexpected(std::string(text));
  }
  // Checked after the parse because the callback's false return does not throw.
  if (too_deep) return unexpected(std::string("recursion limit exceeded"));
  return parsed;
}

using Status = Expected<void, std::string>;

Status read_string(const json& value, std::string& out) {
  if (!value.is_string()) return unexpected(common::invalid_type(value, "a string"));
  out = value.get<std::string>();
  return {};
}

// Only a non-negative integer passes. A negative integer is reported with its value, and any other
// type, floating numbers included, is reported by its type.
Status read_u64(const json& value, std::uint64_t& out) {
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return {};
  }
  if (value.is_number_integer()) {
    return unexpected(tools::detail::invalid_value(fmt::format("integer `{}`", value.get<std::int64_t>()), "u64"));
  }
  return unexpected(common::invalid_type(value, "u64"));
}

// The order is the contract: read_start_field maps each index to a field, and the array form of
// the answer gives the fields in this order.
constexpr std::array<std::string_view, 6> kStartFields = {
    "device_code", "user_code", "verification_uri", "verification_uri_complete", "interval", "expires_in"};

Status read_start_field(std::size_t index, const json& value, StartResponse& out) {
  switch (index) {
    case 0: return read_string(value, out.device_code);
    case 1: return read_string(value, out.user_code);
    case 2: return read_string(value, out.verification_uri);
    case 3: return read_string(value, out.verification_uri_complete);
    case 4: return read_u64(value, out.interval);
    // Index 5, expires_in; callers pass only indexes below the table's size.
    default: return read_u64(value, out.expires_in);
  }
}

constexpr std::array<std::string_view, 4> kPollStates = {"pending", "approved", "denied", "expired"};

// ---- the exchanges ----

// The request address: the relay's scheme, host and port with the given path. Plain http only
// reaches a relay on this computer: on any other network path anyone could answer in its name.
Expected<common::Url, AgentError> request_address(const common::Url& relay, std::string_view path) {
  if (relay.scheme() == "http" && !relay.host_is_loopback()) {
    return unexpected(AgentError::from_url("plain http is only allowed for a relay on this computer"));
  }
  auto address = relay.join(path);
  if (!address) return unexpected(AgentError::from_url(std::string(common::url_error_text(address.error()))));
  return *address;
}

asio::awaitable<Expected<platform::HttpResponse, AgentError>> post_json(common::Url address, std::string body,
                                                                        std::chrono::milliseconds limit) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = std::move(address);
  request.headers = {{"content-type", "application/json"}};
  request.body = std::move(body);
  platform::HttpOptions options;
  options.timeout = limit;
  // Caps how much of the answer body is accepted.
  options.max_body_bytes = kMaxAnswerBytes;
  auto response = co_await platform::send_request_async(std::move(request), options);
  if (!response) co_return unexpected(AgentError::from_http(std::move(response.error())));
  // A reply with an error status fails here, so the decoders only see bodies of accepted replies.
  if (auto status = platform::status_error(*response)) co_return unexpected(AgentError::from_http(std::move(*status)));
  co_return std::move(*response);
}

// Decoder messages become an HTTP Decode error, so they read "cannot reach Quorvel: ..." like
// every other exchange failure.
AgentError decoding_error(std::string message) {
  return AgentError::from_http(
      platform::HttpError{platform::HttpErrorKind::Decode, std::nullopt, 0, std::move(message)});
}

// ---- the sign-in ----

// `count` units after `from`, or the clock's last instant when that cannot be represented.
std::chrono::steady_clock::time_point saturating_after(std::chrono::steady_clock::time_point from, std::uint64_t count,
                                                       std::chrono::milliseconds unit) {
  using Clock = std::chrono::steady_clock;
  const auto step = std::chrono::duration_cast<Clock::duration>(unit).count();
  // A zero count, or a unit shorter than one clock tick, yields `from` itself.
  if (step <= 0 || count == 0) return from;
  const auto room = (Clock::time_point::max() - from).count();
  // Comparing count with room / step avoids computing count * step, which could overflow the tick
  // count. For example, 600 one-second units fit and give from + 600 s; a count beyond the room
  // gives the clock's maximum.
  if (count > static_cast<std::uint64_t>(room / step)) return Clock::time_point::max();
  return from + Clock::duration(static_cast<Clock::rep>(count) * step);
}

bool is_valid_name(const char* value) { return value != nullptr && common::is_valid_utf8(value); }

// Removes a key that was stored for a pairing that could not be completed, so that key and device
// record never disagree. A failure here is only logged: the save error is what the user sees.
void remove_stored_key(platform::SecretStore& store) {
  // With no store entry there is nothing to remove, and a delete that finds no secret is not worth
  // a warning.
  auto entry = device_key_entry(store);
  if (!entry) return;
  auto removed = (*entry)->delete_secret();
  if (!removed && !removed.error().is_no_entry()) {
    log::warn(kLogTarget, "cannot remove the new device key", {{"error", removed.error().text()}});
  }
}

}  // namespace

std::string AgentError::text() const {
  if (kind == Kind::Url) return fmt::format("invalid relay URL: {}", url_message);
  return fmt::format("cannot reach Quorvel: {}", http.text());
}

// The outer error carries the full text; the inner one keeps the URL message or the HTTP error as
// its cause.
common::Error AgentError::to_error() const {
  if (kind == Kind::Url) return Error(text(), Error(url_message));
  return Error(text(), http.to_error());
}

// Accepts either an object with all six named fields, in any order and with unknown keys ignored,
// or an array giving them in table order with no extras. Fields are read in iteration order, so
// the first bad one in that order is what gets reported.
Expected<StartResponse, std::string> decode_start_response(std::string_view body) {
  auto parsed = parse_body(body);
  if (!parsed) return unexpected(std::move(parsed.error()));
  const json& value = parsed->value;
  StartResponse response;
  if (value.is_object()) {
    std::array<bool, kStartFields.size()> seen{};
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::size_t index = 0;
      while (index < kStartFields.size() && kStartFields[index] != it.key()) ++index;
      if (index == kStartFields.size()) continue;  // unknown keys are ignored
      // The parsed object holds each key once, so a repeat is found through the key parse_body
      // recorded. A repeated unknown key is skipped above and never fails.
      if (parsed->duplicate_key == it.key()) return unexpected(tools::detail::duplicate_field(it.key()));
      auto status = read_start_field(index, it.value(), response);
      if (!status) return unexpected(std::move(status.error()));
      seen[index] = true;
    }
    for (std::size_t index = 0; index < kStartFields.size(); ++index) {
      if (!seen[index]) return unexpected(tools::detail::missing_field(kStartFields[index]));
    }
  } else if (value.is_array()) {
    const auto expected = tools::detail::record_length_text("StartResponse", kStartFields.size());
    for (std::size_t index = 0; index < kStartFields.size(); ++index) {
      // A short array fails at its first missing position: five elements fail at index 5 with the
      // expected-length text.
      if (index >= value.size()) return unexpected(tools::detail::invalid_length(index, expected));
      auto status = read_start_field(index, value[index], response);
      if (!status) return unexpected(std::move(status.error()));
    }
    // Extras are checked only after all six fields have been read, so a bad field is reported
    // before a too-long array.
    if (value.size() > kStartFields.size()) {
      return unexpected(tools::detail::invalid_length(value.size(), "fewer elements in array"));
    }
  } else {
    return unexpected(common::invalid_type(value, "struct StartResponse"));
  }
  return response;
}

// The status tag is read first. Pending, denied and expired need no other field, while approved
// needs string account and device_id. Any other tag fails with the four known states listed.
Expected<PollResponse, std::string> decode_poll_response(std::string_view body) {
  auto parsed = parse_body(body);
  if (!parsed) return unexpected(std::move(parsed.error()));
  const json& value = parsed->value;
  if (!value.is_object()) return unexpected(common::invalid_type(value, "internally tagged enum PollResponse"));
  const auto status = value.find("status");
  if (status == value.end()) return unexpected(tools::detail::missing_field("status"));
  // Coming after the missing check, an absent status is reported as missing rather than
  // duplicated.
  if (parsed->duplicate_key == "status") return unexpected(tools::detail::duplicate_field("status"));
  if (!status->is_string()) return unexpected(common::invalid_type(*status, "variant identifier"));
  const std::string& state = status->get_ref<const std::string&>();
  if (state == "pending") return PollPending{};
  if (state == "denied") return PollDenied{};
  if (state == "expired") return PollExpired{};
  if (state != "approved") return unexpected(tools::detail::unknown_variant(state, kPollStates));
  PollApproved approved;
  // Present fields are checked first, account before device_id; absent ones are reported
  // afterwards, device_id before account.
  for (auto [key, field] : {std::pair{"account", &approved.account}, std::pair{"device_id", &approved.device_id}}) {
    const auto found = value.find(key);
    if (found == value.end()) continue;
    if (parsed->duplicate_key == key) return unexpected(tools::detail::duplicate_field(key));
    auto read = read_string(*found, *field);
    if (!read) return unexpected(std::move(read.error()));
  }
  for (const char* key : {"device_id", "account"}) {
    if (!value.contains(key)) return unexpected(tools::detail::missing_field(key));
  }
  return approved;
}

// Sends the device name and platform, then decodes the answer. Every failure, a malformed answer
// included, comes back as an AgentError.
asio::awaitable<Expected<StartResponse, AgentError>> start_pairing(common::Url relay, std::string device_name,
                                                                   std::chrono::milliseconds limit) {
  auto address = request_address(relay, "/api/pair/start");
  if (!address) co_return unexpected(std::move(address.error()));
  json request = json::object();
  request["device_name"] = device_name;
  request["platform"] = common::kPlatformName;
  // Invalid UTF-8 in the name is replaced during serialization instead of throwing.
  std::string body = request.dump(-1, ' ', false, json::error_handler_t::replace);
  auto response = co_await post_json(std::move(*address), std::move(body), limit);
  if (!response) co_return unexpected(std::move(response.error()));
  auto decoded = decode_start_response(response->body);
  if (!decoded) co_return unexpected(decoding_error(std::move(decoded.error())));
  co_return std::move(*decoded);
}

asio::awaitable<Expected<StartResponse, AgentError>> start_pairing(common::Url relay, std::string device_name) {
  return start_pairing(std::move(relay), std::move(device_name), kRequestLimit);
}

// The poll carries the new public key, base64-encoded, next to the device code.
asio::awaitable<Expected<PollResponse, AgentError>> poll_pairing(common::Url relay, std::string device_code,
                                                                 PublicKey public_key,
                                                                 std::chrono::milliseconds limit) {
  auto address = request_address(relay, "/api/pair/poll");
  if (!address) co_return unexpected(std::move(address.error()));
  json request = json::object();
  request["device_code"] = device_code;
  request["public_key"] = common::base64(public_key);
  std::string body = request.dump(-1, ' ', false, json::error_handler_t::replace);
  auto response = co_await post_json(std::move(*address), std::move(body), limit);
  if (!response) co_return unexpected(std::move(response.error()));
  auto decoded = decode_poll_response(response->body);
  if (!decoded) co_return unexpected(decoding_error(std::move(decoded.error())));
  co_return std::move(*decoded);
}

asio::awaitable<Expected<PollResponse, AgentError>> poll_pairing(common::Url relay, std::string device_code,
                                                                 PublicKey public_key) {
  return poll_pairing(std::move(relay), std::move(device_code), public_key, kRequestLimit);
}

// Tries COMPUTERNAME, then HOSTNAME, then the system host name, and falls back to a fixed name.
std::string local_device_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* value = std::getenv(name);
    if (is_valid_name(value)) return value;
  }
  char host[256] = {};
  // The buffer starts zeroed and one byte is withheld from gethostname, so the name stays
  // terminated even when truncated.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && common::is_valid_utf8(host)) return host;
  return "My computer";
}

// Each blocking step (settings, browser, secret store) goes through run_blocking. Its outer error
// belongs to the task and its inner one to the step, so both are checked.
asio::awaitable<Expected<void, Error>> pair_device(std::shared_ptr<SignInView> view, PairingOptions options) {
  // A null store or an empty browser function in the options selects the platform's own.
  platform::SecretStore* store = options.store != nullptr ? options.store : &platform::system_secret_store();
  auto open_browser = options.open_browser ? options.open_browser : &platform::open_in_browser;
  const std::chrono::milliseconds second = options.second;
  // Each request may take twenty of the configured seconds, so a shorter `second` shortens every
  // wait at once.
  const std::chrono::milliseconds request_limit = second * 20;

  // 1-2. The settings and the relay address they name.
  auto load = [] { return load_settings(); };
  auto settings = co_await common::run_blocking(std::move(load));
  if (!settings) co_return unexpected(std::move(settings.error()));
  if (!*settings) co_return unexpected(std::move(settings->error()));
  auto relay = common::Url::parse((*settings)->relay);
  if (!relay) co_return unexpected(Error(std::string(common::url_error_text(relay.error()))));

  // 3-4. A new key, in memory only until the user approves.
  auto generated = DeviceKey::generate();
  if (!generated) co_return unexpected(Error(std::string(device_key_error_text(generated.error()))));
  const PublicKey public_key = generated->key.public_key();
  std::string device_name = local_device_name();

  // 5-7. Start, show the code, open the sign-in page.
  auto started = co_await start_pairing(*relay, std::move(device_name), request_limit);
  if (!started) co_return unexpected(started.error().to_error());
  const StartResponse start = std::move(*started);
  // The view is optional; without one the code is not shown, but pairing goes on.
  if (view) view->show_user_code(start.user_code);

  // The sign-in address comes from the relay: only https is opened (http only when the relay
  // itself is on this computer), and it goes to the browser as one argument.
  auto sign_in = common::Url::parse(start.verification_uri_complete);
  const bool openable =
      sign_in && (sign_in->scheme() == "https" || (sign_in->scheme() == "http" && relay->host_is_loopback()));
  if (!openable) {
    co_return unexpected(
        Error("cannot open the browser",
              Error(fmt::format("the sign-in address is not an https address: {}", start.verification_uri_complete))));
  }
  // The address is serialized from the parsed URL and captured by value, so the blocking task owns
  // its copy.
  auto open = [open_browser, address = sign_in->as_string()] { return open_browser(address); };
  auto opened = co_await common::run_blocking(std::move(open));
  if (!opened) co_return unexpected(Error("cannot open the browser", opened.error()));
  if (!*opened) co_return unexpected(Error("cannot open the browser", opened->error()));

  // 8-9. Poll until the relay says approved, denied or expired, or the code runs out.
  const auto deadline = saturating_after(std::chrono::steady_clock::now(), start.expires_in, second);
  const std::uint64_t interval = std::max(start.interval, kMinPollSeconds);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  PollApproved approved;
  for (;;) {
    // Checked before each wait, so a deadline passed during a poll ends the loop on the next pass.
    if (std::chrono::steady_clock::now() >= deadline) co_return unexpected(Error(std::string(kExpired)));
    timer.expires_at(saturating_after(std::chrono::steady_clock::now(), interval, second));
    co_await timer.async_wait(asio::use_awaitable);
    auto polled = co_await poll_pairing(*relay, start.device_code, public_key, request_limit);
    // A failed poll, network or decoding, is only logged and retried after the next interval; only
    // the deadline bounds the retries.
    if (!polled) {
      log::warn(kLogTarget, fmt::format("pairing poll failed: {}", polled.error().text()));
      continue;
    }
    if (std::holds_alternative<PollDenied>(*polled)) co_return unexpected(Error(std::string(kDenied)));
    if (std::holds_alternative<PollExpired>(*polled)) co_return unexpected(Error(std::string(kExpired)));
    // PollPending matches none of these, so the loop waits again.
    if (auto* answer = std::get_if<PollApproved>(&*polled)) {
      approved = std::move(*answer);
      break;
    }
  }

  // 10-11. Keep the key.
  auto keep_key = [store, pkcs8 = std::move(generated->pkcs8)]() -> Expected<void, Error> {
    // The PKCS#8 key moves into this task and is written only now, after approval, so a denied or
    // expired sign-in leaves nothing stored.
    auto entry = device_key_entry(*store);
    if (!entry) return unexpected(Error("cannot open the credential store", Error(entry.error().text())));
    auto written = (*entry)->store_secret(pkcs8);
    if (!written) return unexpected(Error("cannot store the device key", Error(written.error().text())));
    return {};
  };
  auto stored = co_await common::run_blocking(std::move(keep_key));
  if (!stored) co_return unexpected(std::move(stored.error()));
  if (!*stored) co_return unexpected(std::move(stored->error()));

  // 12. Record the device in the settings as they are now (the user may have changed them while
  // confirming the code): only `device` changes. If that fails, the new key goes again.
  DeviceRecord record{approved.device_id, approved.account};
  // Removing the key inside the same blocking task ties key and record together: the store is
  // touched again only when the settings write fails.
  auto record_device = [store, record]() -> Expected<void, Error> {
    auto updated = update_settings([&record](Settings& current) { current.device = record; });
    if (!updated) {
      remove_stored_key(*store);
      return unexpected(std::move(updated.error()));
    }
    return {};
  };
  auto saved = co_await common::run_blocking(std::move(record_device));
  if (!saved) co_return unexpected(std::move(saved.error()));
  if (!*saved) co_return unexpected(std::move(saved->error()));

  log::info(kLogTarget, "paired");
  co_return Expected<void, Error>();
}

asio::awaitable<Expected<void, Error>> pair_device(std::shared_ptr<SignInView> view) {
  return pair_device(std::move(view), PairingOptions{});
}

}  // namespace quorvel::agent
