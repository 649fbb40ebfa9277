#pragma once
// http_request: one HTTP request from the user's computer, answered with a plain-text report:
// the status line, five chosen response headers and the body (text, cut to the output budget, or
// a note on a binary body). Requests to this machine need no approval for reading methods;
// requests anywhere else are put to the user. Redirects are reported, never followed. A local
// request stays local when it is made: no proxy, and a connection to any address but loopback
// is dropped.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/url.hpp"
#include "platform/http_client.hpp"
#include "tools/args.hpp"
#include "tools/tool.hpp"

namespace quorvel::tools {

struct HttpRequestArgs {
  std::string url;
  std::optional<std::string> method;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
  std::optional<std::uint64_t> timeout_secs;
};

template <>
struct RecordSpec<HttpRequestArgs> {
  static constexpr std::string_view name = "Args";
  static constexpr std::string_view description = "";
  static auto fields() {
    return std::make_tuple(
        field("url", &HttpRequestArgs::url, "Full URL, such as `http://localhost:3000/api/health`."),
        field("method", &HttpRequestArgs::method, "HTTP method. Defaults to GET.").with_default(),
        field("headers", &HttpRequestArgs::headers, "Request headers.").with_default(),
        field("body", &HttpRequestArgs::body, "Request body, sent as given.").with_default(),
        field("timeout_secs", &HttpRequestArgs::timeout_secs, "Seconds before giving up. Defaults to 30, at most 120.")
            .with_default());
  }
};

/// At most this many body bytes are kept; the rest is counted and dropped.
inline constexpr std::size_t kHttpBodyKeep = 8 * 1024 * 1024;

/// The local-host rule: a domain "localhost" or ending in ".localhost", an IPv4 address in
/// 127.0.0.0/8, or exactly [::1]. An IPv4-mapped address and 0.0.0.0 are not local.
bool is_local_host(const common::Url& url);

/// The URL as the user is shown it: a password in it becomes "***".
std::string url_for_people(const common::Url& url);

/// The seconds allowed: 30 when absent, 0 counts as 1, at most 120.
std::uint64_t request_timeout_secs(std::optional<std::uint64_t> asked);

/// The report of a response: "HTTP {code} {reason}", the chosen header lines, and the body.
/// The body text is cut to what is left of `max_output_bytes`. Always valid UTF-8.
std::string build_http_report(const platform::HttpResponse& response, std::size_t max_output_bytes);

asio::awaitable<ToolCallResult> http_request_call(const ToolContext& ctx, json arguments);

void http_request_definition(ToolRegistry& registry);

}  // namespace quorvel::tools
