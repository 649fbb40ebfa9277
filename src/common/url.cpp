/*
 * Parses URLs with the standard's basic parser and writes them back as text. Url::parse and
 * Url::join pre-process the input and run UrlParser from SchemeStart, which fills the Url's
 * scheme, userinfo, host, port, path segments or opaque path, query and fragment in place;
 * serialize() then rebuilds serialization_ from those fields. Hosts go through parse_host, which
 * picks an IPv6, opaque, IPv4 or domain host and sends domains through IDNA with libidn2. The
 * setters reparse one part and call serialize() again, so serialization_ matches the fields only
 * after that call.
 */
#include "common/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>

#include "common/ascii.hpp"
#include "common/utf.hpp"

namespace quorvel::common {

namespace {

// at() returns this past either end of the input, so each state can treat the end of input like
// one more character.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a hex digit; 'B' lowers to 'b' and gives 11.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

// The percent-encode sets. Every byte outside printable ASCII is always encoded, so a UTF-8 text
// is encoded byte by byte exactly as the standard encodes it code point by code point.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// For example, a space is "%20" in the Path set but is kept in the C0Control set, which encodes
// only controls, DEL and non-ASCII bytes.
bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  const auto in = [b](std::string_view chars) { return chars.find(static_cast<char>(b)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return in(" \"<>`");
    case EncodeSet::Query: return in(" \"#<>");
    case EncodeSet::SpecialQuery: return in(" \"#<>'");
    case EncodeSet::Path: return in(" \"#<>`?{}");
    case EncodeSet::Userinfo: return in(" \"#<>`?{}/:;=@[\\]^|");
  }
  return true;
}

// A byte 0xE9 becomes "%E9", with upper-case hex digits.
void append_encoded(std::string& out, unsigned char b, EncodeSet set) {
  if (in_set(b, set)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  } else {
    out += static_cast<char>(b);
  }
}

// Only "%" followed by two hex digits is decoded: "a%41" gives "aA", while "%4" and "%zz" stay as
// written.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_hex(input[i + 1]) && is_hex(input[i + 2])) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" is special but has no default port.
bool special_scheme(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// Code points that may not appear in an opaque host; a domain also refuses C0 controls, "%"
// and DEL.
bool forbidden_host_byte(unsigned char b) {
  // The length is given because the set begins with a NUL byte, where a plain C-string conversion
  // would end the view.
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(static_cast<char>(b)) != std::string_view::npos;
}
bool forbidden_domain_byte(unsigned char b) { return forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F; }

// Accepts "C:" and the legacy "c|" form.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// The drive letter must end the text or be followed by "/", "\", "?" or "#", so "c:x" does not
// count.
bool starts_with_windows_drive_letter(std::string_view rest) {
  if (rest.size() < 2 || !is_windows_drive_letter(rest.substr(0, 2))) return false;
  return rest.size() == 2 || std::string_view("/\\?#").find(rest[2]) != std::string_view::npos;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}
// The percent-encoded dot matches in any case, so "%2E" counts too.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// ---- hosts ----

struct ParsedHost {
  // kind chooses which fields matter: text is the serialized host for every kind, ipv4 and ipv6
  // only for their own kind.
  HostKind kind = HostKind::None;
  std::string text;
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
};

// Fills eight 16-bit pieces; compress is the piece index where "::" stands, and the pieces after
// it are moved to the end afterwards. For "1::2": piece 0 gets 1, the second colon sets compress
// to 2, piece 2 gets 2, then the single swap moves it to piece 7, giving {1,0,0,0,0,0,0,2}.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits make one piece; a fifth leaves an unexpected character and fails
    // below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // The digits just read were the first IPv4 number, so p rewinds to reread them as decimal; the
    // four numbers need two pieces, hence the limit of 6.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> part;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const unsigned digit = static_cast<unsigned>(at(p) - '0');
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            // A decimal part with a leading zero, such as "01", fails; "0" alone is accepted.
            return std::nullopt;
          } else {
            part = *part * 10 + digit;
          }
          if (*part > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon must be followed by another piece, so a trailing ":" fails.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Without "::" all eight pieces must be given; with it, piece is reused as the destination index
  // walking down from 7.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // best starts at 1 so a lone zero piece is never compressed, and the strict ">" keeps the first
  // of equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore_zero = false;
  // {1,0,0,0,0,0,0,2} gives "[1:", then "::" at piece 1, skips the zeros and ends "2]", so
  // "[1::2]"; a run starting at piece 0 writes "::" itself, as in "[::1]".
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    // Lower-case hex without leading zeros.
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// A number of an IPv4 address part: decimal, octal after a leading "0", hex after "0x".
// Values above 2^32 all fail the later range checks, so they are clamped there.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  // After "0x" an empty rest gives 0, and a lone "0" is read as decimal; "08" fails because 8 is
  // no octal digit.
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : in) {
    unsigned digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // The clamp at 2^40 keeps value * radix far below the 64-bit limit however long the part is.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// Always returns at least one part; "a." gives {"a", ""} and "" gives {""}.
std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = in.find('.', start);
    parts.push_back(in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A single trailing dot is ignored, so "1.2.3.4." still ends in a number; "example.0x1" ends in
// one, "1.2.3.foo" does not.
bool ends_in_a_number(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

// Up to four parts; every part but the last must fit a byte and the last fills the remaining
// bytes. "127.1" gives {127, 1}: 1 is below 2^24 and 127 is shifted into the top byte, so
// 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n parts the last has 8 * (5 - n) bits: 32 for one part, 8 for four.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// One label through UTS #46 ToASCII (non-transitional). Plain ASCII labels only need lower
// case; anything else, and every "xn--" label, goes through libidn2.
Expected<std::string, UrlError> label_to_ascii(std::string_view label) {
  const bool ascii =
      std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // "ExAmple" becomes "example"; an ASCII label starting with "xn--" is still checked by libidn2.
  if (ascii && !(label.size() >= 4 && equals_ignoring_case(label.substr(0, 4), "xn--"))) {
    std::string out(label);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  // A forbidden ASCII character makes the domain invalid whatever IDNA would say of it.
  if (std::any_of(label.begin(), label.end(),
                  [](char c) { return forbidden_domain_byte(static_cast<unsigned char>(c)); })) {
    return unexpected(UrlError::InvalidDomainCharacter);
  }
  const std::string owned(label);
  char* converted = nullptr;
  const int rc = idn2_to_ascii_8z(owned.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  // libidn2 allocates the result; the holder frees it on every return path below.
  std::unique_ptr<char, decltype(&idn2_free)> holder(converted, &idn2_free);
  if (rc != IDN2_OK || converted == nullptr) return unexpected(UrlError::IdnaError);
  return std::string(converted);
}

Expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  // Labels end at "." and at the three other full stops that IDNA treats as label separators.
  static constexpr std::string_view kFullStops[] = {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};
  std::string out;
  std::size_t start = 0;
  std::size_t i = 0;
  // i runs one past the last byte so the final label is converted too; an empty domain gives one
  // empty label and so an empty result, which parse_host refuses.
  while (i <= domain.size()) {
    std::size_t separator = 0;
    if (i == domain.size() || domain[i] == '.') {
      separator = 1;
    } else {
      for (auto stop : kFullStops) {
        if (domain.substr(i, stop.size()) == stop) separator = stop.size();
      }
    }
    if (separator == 0) {
      ++i;
      continue;
    }
    auto label = label_to_ascii(domain.substr(start, i - start));
    if (!label) return unexpected(label.error());
    out += *label;
    if (i == domain.size()) break;
    out += '.';
    i += separator;
    start = i;
  }
  return out;
}

Expected<ParsedHost, UrlError> parse_host(std::string_view in, bool not_special) {
  ParsedHost host;
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return unexpected(UrlError::InvalidIpv6Address);
    auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return unexpected(UrlError::InvalidIpv6Address);
    host.kind = HostKind::Ipv6;
    host.ipv6 = *address;
    host.text = serialize_ipv6(*address);
    return host;
  }
  if (not_special) {
    if (std::any_of(in.begin(), in.end(), [](char c) { return forbidden_host_byte(static_cast<unsigned char>(c)); })) {
      return unexpected(UrlError::InvalidDomainCharacter);
    }
    host.kind = HostKind::Opaque;
    // An opaque host keeps its case and bytes; only controls, DEL and non-ASCII bytes are
    // percent-encoded.
    for (char c : in) append_encoded(host.text, static_cast<unsigned char>(c), EncodeSet::C0Control);
    return host;
  }
  const std::string decoded = percent_decode(in);
  // Bytes that are not UTF-8 decode to U+FFFD, which IDNA never allows.
  if (!is_valid_utf8(decoded)) return unexpected(UrlError::IdnaError);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return unexpected(ascii.error());
  // An empty result, from "" or a host decoding to nothing, is refused.
  if (ascii->empty()) return unexpected(UrlError::EmptyHost);
  if (std::any_of(ascii->begin(), ascii->end(),
                  [](char c) { return forbidden_domain_byte(static_cast<unsigned char>(c)); })) {
    return unexpected(UrlError::InvalidDomainCharacter);
  }
  // A last label like "0x1" makes the whole host an IPv4 address, and a host that then fails as
  // IPv4 is an error, not a domain.
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return unexpected(UrlError::InvalidIpv4Address);
    host.kind = HostKind::Ipv4;
    host.ipv4 = *address;
    host.text =
        fmt::format("{}.{}.{}.{}", *address >> 24, (*address >> 16) & 0xFF, (*address >> 8) & 0xFF, *address & 0xFF);
    return host;
  }
  host.kind = HostKind::Domain;
  host.text = std::move(*ascii);
  return host;
}

// Leading and trailing C0 controls and spaces go, and so does every tab and line break.
std::string preprocess(std::string_view input, bool trim) {
  // Only a full parse trims; the setters pass false and keep leading and trailing spaces, but
  // still drop tabs and line breaks.
  if (trim) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  }
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

std::string_view url_error_text(UrlError error) noexcept {
  switch (error) {
    case UrlError::EmptyHost: return "empty host";
    case UrlError::IdnaError: return "invalid international domain name";
    case UrlError::InvalidPort: return "invalid port number";
    case UrlError::InvalidIpv4Address: return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address: return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter: return "invalid domain character";
    case UrlError::RelativeUrlWithoutBase: return "relative URL without a base";
    case UrlError::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
    case UrlError::SetHostOnCannotBeABaseUrl: return "a cannot-be-a-base URL doesn\u2019t have a host to set";
    case UrlError::Overflow: return "URLs more than 4 GB are not supported";
  }
  // Reached only for a value outside the enumerators.
  return "invalid URL";
}

// The standard's basic URL parser, a state machine over the (pre-processed) input bytes.
class UrlParser {
 public:
  // Each loop step hands one input byte to the current state; a state that does --p makes the next
  // state see the same byte, and one that does ++p skips the next byte.
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  // The parser writes straight into url; the input and base are borrowed and must outlive it, and
  // base may be null.
  UrlParser(std::string_view input, const Url* base, Url& url) : in_(input), base_(base), url_(url) {}

  /// Runs from `state`; `path_override` is the path setter's mode (the path ends only at the end).
  Expected<void, UrlError> run(State state, bool path_override);

 private:
  // Negative and past-the-end indices both give kEof.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < in_.size()
               ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)])
               : kEof;
  }
  std::string_view rest(std::ptrdiff_t i) const { return in_.substr(static_cast<std::size_t>(i)); }
  bool special() const { return special_scheme(url_.scheme_); }
  void set_host(ParsedHost host) {
    url_.host_kind_ = host.kind;
    url_.host_ = std::move(host.text);
    url_.ipv4_ = host.ipv4;
    url_.ipv6_ = host.ipv6;
  }
  void set_empty_host() { set_host(ParsedHost{HostKind::Domain, {}, 0, {}}); }
  void copy_host_from_base() {
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.ipv4_ = base_->ipv4_;
    url_.ipv6_ = base_->ipv6_;
  }
  // A file path holding only a normalized drive letter is not shortened, so ".." cannot climb
  // above "C:".
  void shorten_path() {
    if (url_.scheme_ == "file" && url_.path_.size() == 1 && is_normalized_windows_drive_letter(url_.path_[0])) return;
    if (!url_.path_.empty()) url_.path_.pop_back();
  }

  std::string_view in_;
  const Url* base_;
  Url& url_;
};

// buffer gathers the current component; the three flags belong to the authority and host states
// and keep their value for the whole run.
Expected<void, UrlError> UrlParser::run(State state, bool path_override) {
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(in_.size());

  // The loop also runs once with p == n so each state sees kEof and can finish its component; a
  // state that steps back at the end is run again with kEof.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += ascii_lower(c);
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(c);
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer);
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url_.opaque_path_ = std::string();
            state = State::OpaquePath;
          }
        } else {
          // Not a scheme after all: start again, reading the input as a relative reference.
          buffer.clear();
          state = State::NoScheme;
          // -1 because the loop increment brings p to 0.
          p = -1;
        }
        break;

      case State::NoScheme:
        if (base_ == nullptr) return unexpected(UrlError::RelativeUrlWithoutBase);
        // A base with an opaque path accepts only a reference that is a fragment alone.
        if (base_->cannot_be_a_base()) {
          if (c != '#') return unexpected(UrlError::RelativeUrlWithCannotBeABaseBase);
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = base_->opaque_path_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (base_->scheme_ != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url_.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          copy_host_from_base();
          url_.port_ = base_->port_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url_.username_ = base_->username_;
          url_.password_ = base_->password_;
          copy_host_from_base();
          url_.port_ = base_->port_;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        // Missing slashes are tolerated: "http:example.com" still reaches the authority.
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      // The buffer is flushed into the userinfo at each "@"; a later "@" means the earlier one was
      // part of the userinfo and it is kept as "%40". The first ":" splits username from password,
      // and any later colon is encoded.
      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_, static_cast<unsigned char>(b),
                           EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return unexpected(UrlError::EmptyHost);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        // A colon inside brackets belongs to an IPv6 address, not to a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return unexpected(UrlError::EmptyHost);
          auto host = parse_host(buffer, !special());
          if (!host) return unexpected(host.error());
          set_host(std::move(*host));
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          // Only special schemes need a host; a non-special one may have an empty host.
          if (special() && buffer.empty()) return unexpected(UrlError::EmptyHost);
          auto host = parse_host(buffer, !special());
          if (!host) return unexpected(host.error());
          set_host(std::move(*host));
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      // Only digits are accepted; the check after each digit keeps the value at most 65535, and an
      // empty port leaves none set.
      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return unexpected(UrlError::InvalidPort);
            }
            if (default_port(url_.scheme_) == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return unexpected(UrlError::InvalidPort);
        }
        break;

      case State::File:
        url_.scheme_ = "file";
        // The host starts empty and may be replaced from the base or the input below.
        set_empty_host();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          copy_host_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            // A reference starting with a drive letter replaces the base path instead of resolving
            // against it.
            if (!starts_with_windows_drive_letter(rest(p))) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            copy_host_from_base();
            if (!starts_with_windows_drive_letter(rest(p)) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // A drive letter is the path's first segment, not a host: the buffer carries over.
            state = State::Path;
          } else if (buffer.empty()) {
            set_empty_host();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return unexpected(host.error());
            // "localhost" in a file URL is stored as the empty host.
            if (host->text == "localhost") host->text.clear();
            set_host(std::move(*host));
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (!path_override && c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (!path_override && c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        } else if (path_override && url_.host_kind_ == HostKind::None) {
          url_.path_.emplace_back();
        }
        break;

      // A segment ends at a slash, at the end, or at "?" or "#" unless the path setter runs. ".."
      // at the end adds an empty segment after shortening, so "/a/b/.." gives [a, ""], written
      // "/a/".
      case State::Path: {
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || (!path_override && (c == '?' || c == '#'))) {
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url_.path_.emplace_back();
          } else {
            // The first segment of a file path "c|" is written as "c:".
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url_.path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          // Bytes are encoded as they are buffered; "." is never encoded, so an encoded dot in the
          // input stays as "%2e", which is why the dot checks accept it.
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          // An opaque path only has controls, DEL and non-ASCII bytes encoded.
          append_encoded(*url_.opaque_path_, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          // The query is encoded only once complete; "'" is encoded for special schemes alone.
          const EncodeSet set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
          for (char b : buffer) append_encoded(*url_.query_, static_cast<unsigned char>(b), set);
          buffer.clear();
          if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        if (c != kEof) append_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // After the step that saw kEof the run ends.
    if (p >= n) break;
  }
  return {};
}

namespace {
Expected<Url, UrlError> parse_with_base(std::string_view input, const Url* base) {
  // Refused before any work; the serialization is checked again after parsing, since
  // percent-encoding can make it up to three times as long as the input.
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) return unexpected(UrlError::Overflow);
  const std::string text = preprocess(input, true);
  Url url;
  UrlParser parser(text, base, url);
  auto done = parser.run(UrlParser::State::SchemeStart, false);
  if (!done) return unexpected(done.error());
  return url;
}
}  // namespace

Expected<Url, UrlError> Url::parse(std::string_view input) {
  auto url = parse_with_base(input, nullptr);
  if (url) url->serialize();
  if (url && url->serialization_.size() > std::numeric_limits<std::uint32_t>::max())
    return unexpected(UrlError::Overflow);
  return url;
}

Expected<Url, UrlError> Url::join(std::string_view input) const {
  auto url = parse_with_base(input, this);
  if (url) url->serialize();
  if (url && url->serialization_.size() > std::numeric_limits<std::uint32_t>::max())
    return unexpected(UrlError::Overflow);
  return url;
}

bool Url::is_special() const noexcept { return special_scheme(scheme_); }

std::optional<std::string_view> Url::host_str() const {
  if (host_kind_ == HostKind::None) return std::nullopt;
  return std::string_view(host_);
}

// nullopt when there is neither an explicit port nor a known default, as for "file" and
// non-special schemes.
std::optional<std::uint16_t> Url::port_or_known_default() const noexcept {
  if (port_) return port_;
  return default_port(scheme_);
}

// An opaque path is given as it is; otherwise each segment gets a leading "/", so no segments give
// "".
std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

bool Url::host_is_loopback() const noexcept {
  switch (host_kind_) {
    case HostKind::Domain: return host_ == "localhost";
    case HostKind::Ipv4: return (ipv4_ >> 24) == 127;
    case HostKind::Ipv6: return ipv6_ == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    default: return false;
  }
}

// Only the text before the first ":" is used. Switching between special and non-special schemes,
// to "file" with credentials or a port, or away from "file" with an empty host, is refused;
// "https" on a URL with port 443 also clears that port.
bool Url::set_scheme(std::string_view value) {
  const std::string text = preprocess(value, false);
  if (text.empty() || !is_alpha(text[0])) return false;
  std::string scheme;
  for (char c : text) {
    if (c == ':') break;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    scheme += ascii_lower(c);
  }
  if (special_scheme(scheme_) != special_scheme(scheme)) return false;
  if ((!username_.empty() || !password_.empty() || port_) && scheme == "file") return false;
  if (scheme_ == "file" && host_kind_ != HostKind::None && host_.empty()) return false;
  scheme_ = std::move(scheme);
  if (port_ && port_ == default_port(scheme_)) port_.reset();
  serialize();
  return true;
}

// Text after the host's end is ignored, so "example.com:8080" sets only the host and leaves the
// port as it was.
Expected<void, UrlError> Url::set_host(std::string_view value) {
  if (cannot_be_a_base()) return unexpected(UrlError::SetHostOnCannotBeABaseUrl);
  const std::string text = preprocess(value, false);
  // The host ends where the authority would: at a ":" outside brackets or at a path, query or
  // fragment delimiter.
  std::size_t end = 0;
  bool brackets = false;
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (c == '[') brackets = true;
    if (c == ']') brackets = false;
    if ((c == ':' && !brackets) || c == '/' || c == '?' || c == '#' || (is_special() && c == '\\')) break;
  }
  const std::string_view host = std::string_view(text).substr(0, end);
  if (host.empty()) {
    if (is_special() && scheme_ != "file") return unexpected(UrlError::EmptyHost);
    // An empty host is allowed for "file" and non-special schemes; it stays a host, so the
    // serialization keeps "//".
    host_kind_ = is_special() ? HostKind::Domain : HostKind::Opaque;
    host_.clear();
  } else {
    auto parsed = parse_host(host, !is_special());
    if (!parsed) return unexpected(parsed.error());
    if (scheme_ == "file" && parsed->text == "localhost") parsed->text.clear();
    host_kind_ = parsed->kind;
    host_ = std::move(parsed->text);
    ipv4_ = parsed->ipv4;
    ipv6_ = parsed->ipv6;
  }
  serialize();
  return {};
}

// The parser runs from PathStart in override mode, so "?" and "#" become path bytes and are
// percent-encoded instead of starting a query or fragment.
void Url::set_path(std::string_view value) {
  if (cannot_be_a_base()) return;
  const std::string text = preprocess(value, false);
  path_.clear();
  UrlParser parser(text, nullptr, *this);
  // The path setter cannot fail: no state it passes through refuses input.
  (void)parser.run(UrlParser::State::PathStart, true);
  serialize();
}

void Url::serialize() {
  std::string out = scheme_;
  out += ':';
  if (host_kind_ != HostKind::None) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host_;
    if (port_) out += fmt::format(":{}", *port_);
  }
  if (opaque_path_) {
    out += *opaque_path_;
  } else {
    // "/." keeps a path starting with "//" from reading back as a host.
    if (host_kind_ == HostKind::None && path_.size() > 1 && path_[0].empty()) out += "/.";
    for (const auto& segment : path_) {
      out += '/';
      out += segment;
    }
  }
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  serialization_ = std::move(out);
}

}  // namespace quorvel::common
