// Builds http_request's report from arbitrary responses: a status code, header lines and a body
// of any bytes, any received count and any output budget. The report must always come out, be
// valid UTF-8 and stay within the budget's reach (head, chosen headers, cut body, notes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf.hpp"
#include "tools/http_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  quorvel::platform::HttpResponse response;
  response.status = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  const std::size_t budget = static_cast<std::size_t>(data[2]) * 64;
  const std::uint64_t extra = data[3];
  std::string_view rest(reinterpret_cast<const char*>(data + 4), size - 4);

  // Header lines "name:value" up to an empty line; the rest is the body.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    response.headers.emplace_back(std::string(line.substr(0, colon)), colon == std::string_view::npos
                                                                          ? std::string()
                                                                          : std::string(line.substr(colon + 1)));
  }
  response.body.assign(rest);
  response.body_bytes = response.body.size() + extra;

  const std::string report = quorvel::tools::build_http_report(response, budget);
  if (!quorvel::common::is_valid_utf8(report)) std::abort();
  if (!report.starts_with("HTTP ")) std::abort();
  // The body text is cut to the budget; everything else is bounded by the chosen headers.
  std::size_t headers = 0;
  for (const auto& [name, value] : response.headers) headers += name.size() + value.size() + 3;
  if (report.size() > budget + headers + 200) std::abort();
  return 0;
}
