#pragma once
// URLs as the WHATWG URL Standard parses and serialises them: special schemes with their default
// ports, domain, IPv4, IPv6 and opaque hosts (international names through IDNA), path
// normalisation, percent-encoding, relative resolution against a base, and the setters the
// program uses (scheme, host, path).
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace quorvel::common {

/// Why a text is not a URL (or why a setter refused a value).
enum class UrlError : std::uint8_t {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithCannotBeABaseBase,
  SetHostOnCannotBeABaseUrl,
  Overflow,
};

/// The message a person reads for a URL error ("empty host", "invalid port number", ...).
std::string_view url_error_text(UrlError error) noexcept;

enum class HostKind : std::uint8_t { None, Domain, Ipv4, Ipv6, Opaque };

class Url {
 public:
  /// Parses an absolute URL.
  static Expected<Url, UrlError> parse(std::string_view input);
  /// Parses `input` relative to this URL (an absolute input ignores the base).
  Expected<Url, UrlError> join(std::string_view input) const;

  /// The serialisation ("href"), always normalised.
  const std::string& as_string() const noexcept { return serialization_; }

  /// Lower-case scheme without the ":".
  const std::string& scheme() const noexcept { return scheme_; }
  bool is_special() const noexcept;
  const std::string& username() const noexcept { return username_; }
  const std::string& password() const noexcept { return password_; }
  HostKind host_kind() const noexcept { return host_kind_; }
  /// The serialised host (IPv6 in brackets), or none. A file URL may have an empty host.
  std::optional<std::string_view> host_str() const;
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  /// The port, else the scheme's default port (80 for http and ws, 443 for https and wss, 21 for ftp).
  std::optional<std::uint16_t> port_or_known_default() const noexcept;
  /// The serialised path: "/a/b", or the whole opaque path of a cannot-be-a-base URL.
  std::string path() const;
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  /// True for a URL such as "mailto:x" or "data:,x", whose path is opaque text.
  bool cannot_be_a_base() const noexcept { return opaque_path_.has_value(); }

  /// True when the host is "localhost", in 127.0.0.0/8 or [::1].
  bool host_is_loopback() const noexcept;

  /// Changes the scheme by the standard's setter rules; returns false (and changes nothing) when
  /// they refuse it, e.g. between a special and a non-special scheme.
  bool set_scheme(std::string_view scheme);
  /// Replaces the host (text up to a ":" outside brackets), keeping the port.
  Expected<void, UrlError> set_host(std::string_view host);
  /// Replaces the whole path; ignored for a cannot-be-a-base URL.
  void set_path(std::string_view path);

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.serialization_ == b.serialization_; }

 private:
  friend class UrlParser;
  void serialize();

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;  // serialised host when host_kind_ != None (may be empty)
  std::uint32_t ipv4_ = 0;
  std::array<std::uint16_t, 8> ipv6_{};
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string serialization_;
};

}  // namespace quorvel::common

template <>
struct fmt::formatter<quorvel::common::Url> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const quorvel::common::Url& url, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(url.as_string(), ctx);
  }
};

template <>
struct fmt::formatter<quorvel::common::UrlError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(quorvel::common::UrlError error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(quorvel::common::url_error_text(error), ctx);
  }
};
