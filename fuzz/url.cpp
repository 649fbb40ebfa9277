// Parses arbitrary text as a URL, alone and against a base, and checks that a serialisation reads
// back to itself and that the setters keep it so.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/url.hpp"

using quorvel::common::Url;

namespace {
void check_round_trip(const Url& url) {
  auto again = Url::parse(url.as_string());
  if (!again || again->as_string() != url.as_string()) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto url = Url::parse(input)) {
    check_round_trip(*url);
    Url changed = *url;
    changed.set_scheme("ws");
    changed.set_path("/link");
    check_round_trip(changed);
  }
  static const Url base = *Url::parse("https://relay.example.com:8443/base/path?x=1#y");
  if (auto joined = base.join(input)) check_round_trip(*joined);
  return 0;
}
