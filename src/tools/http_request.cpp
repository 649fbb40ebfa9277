/*
 * Implements the http_request tool. The handler checks the URL and method, then sets the risk from
 * two facts: whether the host is this machine, and whether the method only reads. It waits for
 * authorize_action, then sends one request with redirects off and the kept body capped at
 * kHttpBodyKeep. build_http_report turns the response into plain text that fits the context's
 * output budget.
 */
#include "tools/http_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "common/utf.hpp"
#include "tools/authorize.hpp"
#include "tools/output_limits.hpp"

namespace quorvel::tools {

namespace {

constexpr std::string_view kName = "http_request";
constexpr std::string_view kTitle = "HTTP request";
constexpr std::string_view kDescription =
    "Send an HTTP request from the user's computer and return the status, key headers and body. Ideal for testing "
    "local dev servers and APIs on localhost. Requests to other hosts need the user's approval. Redirects are "
    "reported, not followed.";

constexpr std::uint64_t kDefaultTimeoutSecs = 30;
constexpr std::uint64_t kMaxTimeoutSecs = 120;
// Room kept after the report's head when the body text is cut to the output budget.
constexpr std::size_t kReportSlack = 64;

// The response headers the report shows, in this order.
constexpr std::array<std::string_view, 5> kShownHeaders = {"content-type", "content-length", "location", "set-cookie",
                                                           "www-authenticate"};

// Accepts only tab and visible ASCII (0x20–0x7E), so a value holding CR, LF or any non-ASCII byte
// is left out; an empty value passes.
bool is_printable_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// A method holding a space, such as "GET /", fails because space is not a token character.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters are shifted, so "post" becomes "POST"; any other byte is kept and then
    // fails the token check.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

// Whether the body is shown as text: no usable content type, text/*, or a textual family.
bool is_text_like(std::optional<std::string_view> content_type) {
  // A missing or unprintable content type still lets the body through as text, decoded lossily
  // below.
  if (!content_type || !is_printable_value(*content_type)) return true;
  if (content_type->starts_with("text/")) return true;
  // These are substring matches, so "application/problem+json" and "image/svg+xml" count as text.
  for (const std::string_view family : {"json", "xml", "javascript", "html", "yaml", "csv"}) {
    if (content_type->find(family) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool is_local_host(const common::Url& url) {
  switch (url.host_kind()) {
    case common::HostKind::Domain: {
      // The parser has already lower-cased a domain.
      const std::string_view host = *url.host_str();
      // "api.localhost" is local; "localhost.example" is not.
      return host == "localhost" || host.ends_with(".localhost");
    }
    case common::HostKind::Ipv4: return url.host_str()->starts_with("127.");
    case common::HostKind::Ipv6: return *url.host_str() == "[::1]";
    default: return false;
  }
}

std::string url_for_people(const common::Url& url) {
  const std::string& text = url.as_string();
  if (url.password().empty()) return text;
  const std::string credentials = url.scheme() + "://" + url.username() + ":" + url.password() + "@";
  // Masking needs the serialized URL to begin with exactly this rebuilt prefix; otherwise the text
  // is returned as it is.
  if (!text.starts_with(credentials)) return text;
  return url.scheme() + "://" + url.username() + ":***@" + text.substr(credentials.size());
}

std::uint64_t request_timeout_secs(std::optional<std::uint64_t> asked) {
  if (!asked) return kDefaultTimeoutSecs;
  // For example, 0 becomes 1 and 500 becomes 120.
  return std::clamp<std::uint64_t>(*asked, 1, kMaxTimeoutSecs);
}

std::string build_http_report(const platform::HttpResponse& response, std::size_t max_output_bytes) {
  std::string report = fmt::format("HTTP {} {}", response.status, platform::reason_phrase(response.status));
  for (const std::string_view name : kShownHeaders) {
    const auto value = response.header(name);
    // A missing header, or one with an unprintable value, adds no line.
    if (value && is_printable_value(*value)) fmt::format_to(std::back_inserter(report), "\n{}: {}", name, *value);
  }
  // The body counts as empty only when no bytes were counted and none were kept.
  if (response.body_bytes == 0 && response.body.empty()) return report + "\n\n(empty body)";
  if (!is_text_like(response.header("content-type"))) {
    return report + fmt::format("\n\n[binary body, {} bytes]", response.body_bytes);
  }
  const std::string text = common::utf8_lossy(response.body);
  // With a 60-byte head and a 1000-byte limit, 124 bytes are used and 876 remain for the body; a
  // limit at or below the used size leaves 0.
  const std::size_t used = report.size() + kReportSlack;
  const std::size_t budget = max_output_bytes > used ? max_output_bytes - used : 0;
  report += "\n\n";
  report += truncate_output(text, budget);
  // body_bytes also counts bytes dropped past the keep limit; taking the max keeps the count from
  // falling below what was kept.
  const std::uint64_t received = std::max<std::uint64_t>(response.body_bytes, response.body.size());
  if (received > response.body.size())
    fmt::format_to(std::back_inserter(report), "\n[body truncated: {} bytes received]", received);
  return report;
}

namespace {

// The request, once its address, method and authorisation are settled.
auto send_in_pool(platform::HttpRequest request, platform::HttpOptions options) {
  return platform::send_request_async(std::move(request), options);
}

}  // namespace

asio::awaitable<ToolCallResult> http_request_call(const ToolContext& ctx, json arguments) {
  auto args = parse_args<HttpRequestArgs>(arguments);
  if (!args) co_return unexpected(std::move(args.error()));

  auto url = common::Url::parse(args->url);
  if (!url) co_return unexpected(ToolError::invalid_arguments(fmt::format("invalid URL: {}", url.error())));
  if (url->scheme() != "http" && url->scheme() != "https") {
    co_return unexpected(ToolError::invalid_arguments("only http and https URLs are supported"));
  }
  const std::string method = ascii_upper(args->method.value_or("GET"));
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char)) {
    co_return unexpected(ToolError::invalid_arguments(fmt::format("`{}` is not an HTTP method", method)));
  }

  const bool local = is_local_host(*url);
  // A remote host is High whatever the method; on a local host, GET and HEAD are Read and every
  // other method is Write.
  const Risk risk = !local ? Risk::High : (method == "GET" || method == "HEAD") ? Risk::Read : Risk::Write;
  const std::string tool(kName);
  // The prompt shows the URL with its password masked, never the raw argument.
  SummaryBuilder summary = [method, shown = url_for_people(*url)] { return fmt::format("{} {}", method, shown); };
  auto allowed = co_await authorize_action(ctx, tool, std::move(summary), risk, !local);
  if (!allowed) co_return unexpected(std::move(allowed.error()));

  platform::HttpOptions options;
  options.timeout = std::chrono::seconds(request_timeout_secs(args->timeout_secs));
  // Redirects are off so a 3xx status and its Location header reach the report.
  options.follow_redirects = false;
  options.max_body_bytes = kHttpBodyKeep;
  // A body past max_body_bytes is cut, not failed, and build_http_report notes the full byte
  // count.
  options.fail_on_large_body = false;
  // A local host asks the client to keep the connection on loopback.
  options.loopback_only = local;

  platform::HttpRequest request;
  request.method = method;
  request.url = *url;
  // Appended in the names' byte order; the client refuses a bad name or value (CR and LF among
  // them) before anything reaches the wire.
  for (auto& [name, value] : args->headers) request.headers.emplace_back(name, std::move(value));
  request.body = std::move(args->body);

  auto response = co_await send_in_pool(std::move(request), options);
  if (!response) {
    const platform::HttpError& error = response.error();
    // A Decode error is reported without the method and URL; every other error names both.
    if (error.kind == platform::HttpErrorKind::Decode) {
      co_return unexpected(ToolError::message(fmt::format("reading the response failed: {}", error.text())));
    }
    co_return unexpected(ToolError::message(fmt::format("{} {} failed: {}", method, url->as_string(), error.text())));
  }
  // The report is cut to this call's max_output_bytes.
  co_return ToolOutput{build_http_report(*response, ctx.max_output_bytes), {}, std::nullopt};
}

void http_request_definition(ToolRegistry& registry) {
  // Registered as neither read-only nor idempotent, and open-world, since any host may be reached.
  registry.insert(ToolDefinition{
      .name = std::string(kName),
      .title = std::string(kTitle),
      .description = std::string(kDescription),
      .input_schema = std::make_shared<const json>(input_schema_for<HttpRequestArgs>()),
      .annotations = {.read_only = false, .destructive = false, .idempotent = false, .open_world = true},
      .handler = &http_request_call,
  });
}

}  // namespace quorvel::tools
