/*
 * Sends HTTP requests through libcurl, using one fresh handle per exchange and following redirects
 * itself rather than letting libcurl do it. send_request validates the method and headers, then
 * loops: each hop calls perform with the time left before a single overall deadline, and a
 * redirect with a resolvable Location rewrites the URL, method, body and headers for the next hop.
 * perform connects a Transfer record to libcurl's header, body, progress and pre-request
 * callbacks, which share it to collect the response, cap sizes, watch the cancel flag and refuse
 * non-loopback peers. Afterwards its flags decide whether a failure counts as Request or Decode.
 * send_request_async runs the same blocking call on a worker thread.
 */
#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "common/ascii.hpp"
#include "common/runtime.hpp"

namespace quorvel::platform {

namespace {

// Counts redirects followed: hops starts at 0, so ten redirects are followed and an eleventh
// redirect response fails with "too many redirects".
constexpr int kMaxRedirects = 10;
// Every header line together; a server that sends more is cut off as a failed request.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
// The receive buffer: libcurl's default of 16 KiB makes a large body cost many more reads and
// callbacks than curl's own command (which uses about 100 KiB).
constexpr long kReceiveBufferBytes = 256 * 1024;

// call_once runs the global init a single time, even when several threads send their first request
// together.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Method and header names must be non-empty runs of letters, digits and the listed punctuation. A
// space, colon, CR or LF makes the request a Builder error before anything is sent.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Only tab and printable ASCII are allowed, so a value cannot hold CR or LF and break into another
// header line. An empty value passes; bytes above 0x7E fail whether char is signed or not.
bool is_header_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Builder errors carry no URL and status 0, so text() shows only "builder error", with the detail
// as the cause.
HttpError builder_error(std::string detail) {
  return HttpError{HttpErrorKind::Builder, std::nullopt, 0, std::move(detail)};
}

// What the callbacks of one transfer share.
struct Transfer {
  // Null when the caller gave no flag; cancelled() is then always false.
  const std::atomic<bool>* cancel = nullptr;
  const HttpOptions* options = nullptr;
  HttpResponse* response = nullptr;
  // The status of the head currently being read; each status line resets it.
  std::uint16_t last_status = 0;
  // Counts every header byte of this exchange, interim heads included, against kMaxHeaderBytes.
  std::size_t header_bytes = 0;
  // Set once a final (>= 200) head has ended or any body data arrives. perform then reports a
  // later failure as Decode, not Request.
  bool head_done = false;
  bool too_large = false;
  bool not_loopback = false;

  bool cancelled() const { return cancel != nullptr && cancel->load(); }
};

// libcurl calls this once per header line, CRLF included. Returning anything other than `length`
// makes libcurl abort the transfer, which is how both cancellation and the header cap stop it.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t.header_bytes += length;
  // The count is added before the check, so the line that crosses the cap is the one that aborts
  // the transfer.
  if (t.cancelled() || t.header_bytes > kMaxHeaderBytes) return 0;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim 1xx comes before the final one).
    t.response->headers.clear();
    const auto space = line.find(' ');
    t.last_status = 0;
    // Reads the three digits after the first space: "HTTP/1.1 200 OK" has its space at 8 and size
    // 15 (at least 12), giving 200; "HTTP/2 204" has its space at 6 and size 10, giving 204.
    if (space != std::string_view::npos && line.size() >= space + 4) {
      std::uint16_t code = 0;
      for (char c : line.substr(space + 1, 3)) code = static_cast<std::uint16_t>(code * 10 + (c - '0'));
      t.last_status = code;
    }
  } else if (line.empty()) {
    // The blank line after a 1xx head leaves head_done false, because only a final head can end
    // the wait.
    if (t.last_status >= 200) t.head_done = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Names are lower-cased so that header("location") finds "Location". Repeated names are all
    // kept, in arrival order.
    t.response->headers.emplace_back(common::ascii_lower(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
  }
  return length;
}

// Returning less than `length` aborts the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t.cancelled()) return 0;
  // Body data can only follow a final head.
  t.head_done = true;
  // Room for the whole kept part at once: growing by doubling would copy it again and again.
  // Untouched pages of a large block cost no memory.
  if (t.response->body_bytes == 0) t.response->body.reserve(t.options->max_body_bytes);
  t.response->body_bytes += length;
  // Room is the cap minus what is already kept, floored at 0. With a cap of 1000, 900 bytes kept
  // and a 300-byte chunk, room is 100 and 100 bytes are kept. body_bytes still grows by 300, so
  // the caller sees the full size even when the rest is dropped.
  const std::size_t room = t.options->max_body_bytes - std::min(t.options->max_body_bytes, t.response->body.size());
  const std::size_t kept = std::min(room, length);
  t.response->body.append(data, kept);
  if (kept < length && t.options->fail_on_large_body) {
    t.too_large = true;
    return 0;
  }
  return length;
}

// Any nonzero return aborts the transfer. The callback runs periodically during the transfer, so a
// raised flag also stops an exchange that is receiving nothing.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancelled() ? 1 : 0;
}

// Called once the connection stands, before the request is sent.
int on_connected(void* user, char* peer, char*, int, int) {
  // `peer` is the connected IP address as text. Any other address aborts the transfer before the
  // request is sent, and not_loopback tells perform which message to report.
  auto& t = *static_cast<Transfer*>(user);
  if (peer != nullptr && is_loopback_address(peer)) return CURL_PREREQFUNC_OK;
  t.not_loopback = true;
  return CURL_PREREQFUNC_ABORT;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// One exchange without following redirects.
Expected<HttpResponse, HttpError> perform(const common::Url& url, const std::string& method,
                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                          const std::optional<std::string>& body, const HttpOptions& options,
                                          std::chrono::milliseconds time_left, const std::atomic<bool>* cancel) {
  // A new handle for each hop; the unique_ptr cleans it up on every return path.
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return unexpected(builder_error("libcurl could not create a handle"));

  // Header lines: the caller's, then blanks that stop libcurl from adding its own Expect and
  // (for a body) a form content type. A header with an empty value is written "Name;".
  curl_slist* raw_list = nullptr;
  // The guard points at raw_list itself, so it frees whatever the list has grown into. It does so
  // only when perform returns, after curl_easy_perform has finished using the list.
  std::unique_ptr<curl_slist*, void (*)(curl_slist**)> free_list(&raw_list,
                                                                 [](curl_slist** l) { curl_slist_free_all(*l); });
  bool has_content_type = false;
  // On failure curl_slist_append returns null and leaves the old list intact, so raw_list is
  // updated only on success and stays freeable.
  const auto append = [&raw_list](const std::string& line) {
    curl_slist* next = curl_slist_append(raw_list, line.c_str());
    if (next == nullptr) return false;
    raw_list = next;
    return true;
  };
  for (const auto& [name, value] : headers) {
    if (common::ascii_lower(name) == "content-type") has_content_type = true;
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return unexpected(builder_error("out of memory"));
  }
  if (!append("Expect:")) return unexpected(builder_error("out of memory"));
  // A caller's own Content-Type takes the place of the blank one.
  if (!has_content_type && !append("Content-Type:")) return unexpected(builder_error("out of memory"));

  HttpResponse response;
  response.url = url;
  Transfer transfer;
  transfer.cancel = cancel;
  transfer.options = &options;
  transfer.response = &response;
  // libcurl writes its message here during the transfer; the buffer lives in this frame until
  // after curl_easy_perform returns.
  char error_buffer[CURL_ERROR_SIZE] = {};

  CURL* h = curl.get();
  // libcurl reads a timeout of 0 as "never time out", so at least 1 ms is passed to keep a limit
  // in place.
  const long timeout_ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, time_left.count()));
  CURLcode set = CURLE_OK;
  // Keeps the first failing setopt code and ignores later ones, so a single check after all the
  // options is enough.
  const auto option = [&set](CURLcode code) {
    if (set == CURLE_OK) set = code;
  };
  option(curl_easy_setopt(h, CURLOPT_URL, url.as_string().c_str()));
  // Only http and https may be used, both for the request and for any redirect libcurl might take.
  option(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  option(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  // send_request follows redirects itself, applying its own rules for methods, bodies and
  // cross-origin headers.
  option(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  // The path is sent as written, without libcurl collapsing "." or ".." segments.
  option(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L));
  // Timeouts must not use signals, since handles run on several threads.
  option(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  option(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms));
  option(curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str()));
  option(curl_easy_setopt(h, CURLOPT_HTTPHEADER, raw_list));
  option(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer));
  // Through a proxy, an https request first asks the proxy for a tunnel; that answer is the
  // proxy's, not the origin's, so it must not count as the response head (a failure after it,
  // TLS or a time-out, is a failed request, not a failed body).
  option(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  option(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header));
  option(curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer));
  option(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
  option(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer));
  option(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes));
  // Without this, libcurl never calls on_progress, and cancellation would only be noticed when
  // data arrives.
  option(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  option(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress));
  option(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer));
  if (options.loopback_only) {
    // Connects to the host directly, so on_connected sees the server's own address and not a
    // proxy's.
    option(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"));
    option(curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_connected));
    option(curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer));
  }
  if (method == "HEAD") {
    option(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
  } else if (method == "POST" && !body) {
    option(curl_easy_setopt(h, CURLOPT_POSTFIELDS, ""));
    option(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}));
  } else if (method != "GET") {
    // For example PUT or DELETE without a body.
    option(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()));
  }
  if (body) {
    // The size is set explicitly so a body containing NUL bytes is sent in full. POSTFIELDS points
    // into `body` without copying it, and `body` outlives the transfer. Setting it switches
    // libcurl to POST, and CUSTOMREQUEST then renames the verb (for example to PUT).
    option(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size())));
    option(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data()));
    if (method != "POST") option(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()));
  }
  if (set != CURLE_OK) return unexpected(builder_error(curl_easy_strerror(set)));

  const CURLcode code = curl_easy_perform(h);
  // CURLE_OK also covers 4xx and 5xx answers; status_error is where those become errors.
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<std::uint16_t>(status);
    return response;
  }
  std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
  // The body cap is checked first: aborting from on_body shows up as a write error, which is
  // reported here as Decode, with the cap in the message.
  if (transfer.too_large) {
    return unexpected(HttpError{HttpErrorKind::Decode, std::nullopt, 0,
                                fmt::format("the response body is larger than {} bytes", options.max_body_bytes)});
  }
  if (transfer.cancelled()) detail = "the request was cancelled";
  // Set last, so a refused peer wins over the other messages.
  if (transfer.not_loopback) detail = "the connection was not to a loopback address";
  // A failure after the final head is treated as a problem with the body and reported as Decode,
  // without the URL. Anything earlier is a Request error that names the URL.
  if (transfer.head_done && !transfer.cancelled()) {
    return unexpected(HttpError{HttpErrorKind::Decode, std::nullopt, 0, std::move(detail)});
  }
  return unexpected(HttpError{HttpErrorKind::Request, url.as_string(), 0, std::move(detail)});
}

bool is_redirect(std::uint16_t status) {
  // 300 and 304 are not included, so they are returned as ordinary responses.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const common::Url& a, const common::Url& b) {
  return a.scheme() == b.scheme() && a.host_str() == b.host_str() &&
         a.port_or_known_default() == b.port_or_known_default();
}

}  // namespace

std::string HttpError::text() const {
  std::string text;
  switch (kind) {
    case HttpErrorKind::Builder: text = "builder error"; break;
    case HttpErrorKind::Request: text = "error sending request"; break;
    case HttpErrorKind::Redirect: text = "error following redirect"; break;
    case HttpErrorKind::Status:
      // status_error only creates 400 to 599, so 404 reads "HTTP status client error (404 Not
      // Found)", followed by the URL.
      text = fmt::format("HTTP status {} error ({} {})", status < 500 ? "client" : "server", status,
                         reason_phrase(status));
      break;
    case HttpErrorKind::Decode: text = "error decoding response body"; break;
  }
  // Builder and Decode errors never show a URL, even if one is set.
  const bool shows_url =
      kind == HttpErrorKind::Request || kind == HttpErrorKind::Redirect || kind == HttpErrorKind::Status;
  if (shows_url && url) text += fmt::format(" for url ({})", *url);
  return text;
}

common::Error HttpError::to_error() const {
  // A non-empty detail becomes the cause error under the summary text.
  if (detail.empty()) return common::Error(text());
  return common::Error(text(), common::Error(detail));
}

std::string_view reason_phrase(std::uint16_t status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Any code not listed, for example 299, gets this placeholder.
    default: return "<unknown status code>";
  }
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The comparison is exact. Stored names are lower-case, so `name` must be lower-case too; the
    // first match wins.
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

bool is_loopback_address(std::string_view address) {
  // inet_pton needs a NUL-terminated string, hence the copy. A host name such as "localhost"
  // parses as neither family and returns false.
  const std::string text(address);
  unsigned char bytes[16] = {};
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return bytes[0] == 127;
  if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(bytes, bytes + 16, kLoopback)) return true;
  // An IPv4 loopback address reached through an IPv6 socket.
  return std::equal(bytes, bytes + 12, kMapped) && bytes[12] == 127;
}

bool redirect_allowed(const common::Url& from, const common::Url& to) {
  if (to.scheme() != "http" && to.scheme() != "https") return false;
  // The only refusal between allowed schemes is https to http; http to https is allowed.
  return !(from.scheme() == "https" && to.scheme() == "http");
}

std::optional<HttpError> status_error(const HttpResponse& response) {
  // Statuses outside 400 to 599, redirects included, are not errors here.
  if (response.status < 400 || response.status > 599) return std::nullopt;
  return HttpError{HttpErrorKind::Status, response.url.as_string(), response.status, {}};
}

Expected<HttpResponse, HttpError> send_request(const HttpRequest& request, const HttpOptions& options,
                                               const std::atomic<bool>* cancel) {
  init_curl_once();
  if (request.url.scheme() != "http" && request.url.scheme() != "https") {
    return unexpected(builder_error("URL scheme is not allowed"));
  }
  if (!is_token(request.method))
    return unexpected(builder_error(fmt::format("invalid HTTP method `{}`", request.method)));
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return unexpected(builder_error(fmt::format("invalid header name `{}`", name)));
    if (!is_header_value(value)) return unexpected(builder_error(fmt::format("invalid value for header `{}`", name)));
  }

  // One deadline covers every hop: with a 30 s timeout and a first hop taking 20 s, the redirect
  // gets about 10 s.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  common::Url url = request.url;
  std::string method = request.method;
  auto headers = request.headers;
  std::optional<std::string> body = request.body;
  for (int hops = 0;; ++hops) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return unexpected(HttpError{HttpErrorKind::Request, url.as_string(), 0, "operation timed out"});
    }
    auto response = perform(url, method, headers, body, options, left, cancel);
    // Failures are returned as they are. So are responses when follow_redirects is off, and any
    // non-redirect status.
    if (!response || !options.follow_redirects || !is_redirect(response->status)) return response;
    const auto location = response->header("location");
    if (!location) return response;
    // A location that does not resolve is not followed: the redirect response is the answer.
    auto target = url.join(*location);
    if (!target) return response;
    if (!redirect_allowed(url, *target)) {
      return unexpected(
          HttpError{HttpErrorKind::Redirect, target->as_string(), 0,
                    fmt::format("a redirect from {} to {} is not allowed", url.scheme(), target->scheme())});
    }
    if (hops == kMaxRedirects) {
      return unexpected(HttpError{HttpErrorKind::Redirect, target->as_string(), 0, "too many redirects"});
    }
    // 303, and 301/302 after a POST, continue as a GET without the body.
    const std::uint16_t status = response->status;
    // A 303 after HEAD stays HEAD. 307 and 308 always keep the method and body.
    if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body.reset();
      // The content headers described the dropped body, so they are removed with it.
      std::erase_if(headers, [](const auto& h) {
        const std::string name = common::ascii_lower(h.first);
        return name == "content-type" || name == "content-length";
      });
    }
    // Credentials stay with the origin they were meant for.
    if (!same_origin(url, *target)) {
      std::erase_if(headers, [](const auto& h) {
        const std::string name = common::ascii_lower(h.first);
        return name == "authorization" || name == "cookie" || name == "proxy-authorization";
      });
    }
    url = std::move(*target);
  }
}

boost::asio::awaitable<Expected<HttpResponse, HttpError>> send_request_async(HttpRequest request, HttpOptions options) {
  // The flag outlives this coroutine inside the job; it is raised whenever the coroutine ends,
  // so a cancelled await (which ends it by an exception) stops the transfer.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  struct RaiseOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    // Runs when the coroutine ends, whether by return or by exception, so the blocking job sees
    // the flag on its next callback.
    ~RaiseOnExit() { flag->store(true); }
  } raise_on_exit{cancel};
  const std::string url = request.url.as_string();
  // The job holds its own share of the flag, so the flag stays valid while the worker finishes
  // after the coroutine is gone. The URL text is copied first because the request is moved into
  // the job.
  auto job = [request = std::move(request), options, cancel] { return send_request(request, options, cancel.get()); };
  auto result = co_await common::run_blocking(std::move(job));
  // If run_blocking itself fails, that failure becomes a Request error naming the URL.
  if (!result) co_return unexpected(HttpError{HttpErrorKind::Request, url, 0, result.error().message()});
  co_return std::move(*result);
}

}  // namespace quorvel::platform
