#include "common/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace quorvel::common {
namespace {

// What a parse should give: the serialisation, or the error's text.
struct Case {
  const char* base;  // nullptr: parse as an absolute URL
  const char* input;
  const char* expected;
  bool error = false;
};

std::string outcome(const Case& c) {
  Expected<Url, UrlError> url = [&]() -> Expected<Url, UrlError> {
    if (c.base == nullptr) return Url::parse(c.input);
    auto base = Url::parse(c.base);
    if (!base) return unexpected(base.error());
    return base->join(c.input);
  }();
  if (!url) return fmt::format("error: {}", url.error());
  return url->as_string();
}

TEST(Url, ParsesAndSerialisesLikeTheUrlStandard) {
  const Case cases[] = {
      // Special schemes: default ports dropped, a path always present, dot segments resolved.
      {nullptr, "http://example.com", "http://example.com/"},
      {nullptr, "HTTP://EXAMPLE.com:80/a/./b/../c?q=1#f", "http://example.com/a/c?q=1#f"},
      {nullptr, "https://example.com:0443", "https://example.com/"},
      {nullptr, "wss://example.com:443/x", "wss://example.com/x"},
      {nullptr, "http://example.com:8080", "http://example.com:8080/"},
      {nullptr, "http://h:/", "http://h/"},
      {nullptr, "http:\\\\host\\a\\b", "http://host/a/b"},
      {nullptr, "http:////host//x", "http://host//x"},
      {nullptr, "  http://h/\ta b\n  ", "http://h/a%20b"},
      {nullptr, "http://h/%2e/%2E%2e/x/..", "http://h/"},
      {nullptr, "http://h/a/%2e%2E/b/.", "http://h/b/"},
      // Percent-encoding: path, special and plain query, fragment, userinfo.
      {nullptr, "http://h/\xC3\xA9 <>\"`{}?\xC3\xA9 '#\xC3\xA9 `",
       "http://h/%C3%A9%20%3C%3E%22%60%7B%7D?%C3%A9%20%27#%C3%A9%20%60"},
      {nullptr, "foo://h/?a'b", "foo://h/?a'b"},
      {nullptr, "http://us er:p@ss:w@host/", "http://us%20er:p%40ss%3Aw@host/"},
      {nullptr, "http://a@b@c/", "http://a%40b@c/"},
      {nullptr, "http://:pw@h/", "http://:pw@h/"},
      // IPv4 in its decimal, octal and hex forms.
      {nullptr, "http://0x7f.1/", "http://127.0.0.1/"},
      {nullptr, "http://2130706433/", "http://127.0.0.1/"},
      {nullptr, "http://0300.0250.0.1./", "http://192.168.0.1/"},
      {nullptr, "http://192.168.0.257/", "invalid IPv4 address", true},
      {nullptr, "http://1.2.3.4.5/", "invalid IPv4 address", true},
      {nullptr, "http://foo.09/", "invalid IPv4 address", true},
      {nullptr, "http://4294967296/", "invalid IPv4 address", true},
      // IPv6, compressed at the first longest zero run.
      {nullptr, "http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {nullptr, "http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
      {nullptr, "http://[::FFFF:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {nullptr, "http://[::1/", "invalid IPv6 address", true},
      {nullptr, "http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address", true},
      {nullptr, "http://[::1.2.3]/", "invalid IPv6 address", true},
      {nullptr, "http://[:1]/", "invalid IPv6 address", true},
      // International names.
      {nullptr,
       "http://B\xC3\xBC"
       "cher.DE/",
       "http://xn--bcher-kva.de/"},
      {nullptr,
       "http://%C3%BC\xE3\x80\x82"
       "com/",
       "http://xn--tda.com/"},
      {nullptr, "http://ab--cd.example/", "http://ab--cd.example/"},
      {nullptr, "http://xn--zz.de/", "invalid international domain name", true},
      {nullptr,
       "http://a\xE2\x80\x8D"
       "b.com/",
       "invalid international domain name", true},
      {nullptr, "http://%FF.de/", "invalid international domain name", true},
      {nullptr, "http://%C2%AD/", "empty host", true},
      // Host characters.
      {nullptr, "http://a<b/", "invalid domain character", true},
      {nullptr, "http://a%25b/", "invalid domain character", true},
      {nullptr, "http://a b\xC3\xBC/", "invalid domain character", true},
      {nullptr, "foo://a^b/", "invalid domain character", true},
      {nullptr, "foo://%C3%BC/", "foo://%C3%BC/"},
      // Ports and missing hosts.
      {nullptr, "http://h:65535/", "http://h:65535/"},
      {nullptr, "http://h:65536/", "invalid port number", true},
      {nullptr, "http://h:8x/", "invalid port number", true},
      {nullptr, "http://", "empty host", true},
      {nullptr, "http:///", "empty host", true},
      {nullptr, "http://user@/", "empty host", true},
      {nullptr, "http://:80/", "empty host", true},
      // Non-special and file URLs.
      {nullptr, "mailto:User@Example.COM", "mailto:User@Example.COM"},
      {nullptr, "foo:/a/b", "foo:/a/b"},
      {nullptr, "foo://", "foo://"},
      {nullptr, "web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
      {nullptr, "file://localhost/etc/x", "file:///etc/x"},
      {nullptr, "file:c:\\x\\..\\..", "file:///c:/"},
      {nullptr, "file://host/share", "file://host/share"},
      // Relative references.
      {nullptr, "/api/pair/start", "relative URL without a base", true},
      {nullptr, "relay.example.com", "relative URL without a base", true},
      {"mailto:a", "x", "relative URL with a cannot-be-a-base base", true},
      {"mailto:a", "#f", "mailto:a#f"},
      {"https://relay.example.com/base/path?x=1#y", "/api/pair/start", "https://relay.example.com/api/pair/start"},
      {"http://127.0.0.1:8080/x/", "/api/pair/poll", "http://127.0.0.1:8080/api/pair/poll"},
      {"http://h/b/c/d?q", "../a", "http://h/b/a"},
      {"http://h/b/c?q#f", "", "http://h/b/c?q"},
      {"http://h/b/c?q", "?r", "http://h/b/c?r"},
      {"http://h/b/c", "//other\\x", "http://other/x"},
      {"http://h/b/c", "https:x", "https://x/"},
      {"http://u:p@h:81/b/c", "http:d", "http://u:p@h:81/b/d"},
      {"file:///C:/a/b", "/x", "file:///C:/x"},
  };
  for (const auto& c : cases) {
    const std::string expected = c.error ? fmt::format("error: {}", c.expected) : c.expected;
    EXPECT_EQ(outcome(c), expected) << "input: " << c.input << " base: " << (c.base ? c.base : "(none)");
  }
}

TEST(Url, ComponentsAndLoopback) {
  auto url = Url::parse("https://user:pw@[::1]:8443/a/b?k=v#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "user");
  EXPECT_EQ(url->password(), "pw");
  EXPECT_EQ(url->host_str(), "[::1]");
  EXPECT_EQ(url->host_kind(), HostKind::Ipv6);
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query(), "k=v");
  EXPECT_EQ(url->fragment(), "top");
  EXPECT_EQ(Url::parse("http://h/")->port_or_known_default(), 80);
  EXPECT_EQ(Url::parse("foo://h/")->port_or_known_default(), std::nullopt);
  EXPECT_TRUE(Url::parse("mailto:x")->cannot_be_a_base());
  EXPECT_EQ(Url::parse("mailto:x")->host_str(), std::nullopt);

  const std::pair<const char*, bool> loopback[] = {
      {"http://LOCALHOST:3000/", true}, {"http://127.5.0.1/", true},  {"http://[::1]/", true},
      {"http://0x7f000001/", true},     {"http://128.0.0.1/", false}, {"http://localhost.example/", false},
      {"http://[::2]/", false},         {"foo://localhost/", false},
  };
  for (const auto& [text, expected] : loopback) {
    EXPECT_EQ(Url::parse(text)->host_is_loopback(), expected) << text;
  }
}

TEST(Url, SchemeSetterFollowsTheStandardsRules) {
  struct SchemeCase {
    const char* url;
    const char* scheme;
    const char* expected;  // the URL afterwards; unchanged when the change is refused
    bool changed;
  };
  const SchemeCase cases[] = {
      {"http://h:8080/x?k=1", "ws", "ws://h:8080/x?k=1", true},
      {"https://h/", "wss", "wss://h/", true},
      {"http://h:443/", "https", "https://h/", true},
      {"http://h/", "WS:ignored", "ws://h/", true},
      {"foo://h/", "wss", "foo://h/", false},
      {"http://h/", "foo", "http://h/", false},
      {"ws://u@h/", "file", "ws://u@h/", false},
      {"file:///x", "http", "file:///x", false},
      {"http://h/", "1http", "http://h/", false},
      {"http://h/", "", "http://h/", false},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url->set_scheme(c.scheme), c.changed) << c.url << " -> " << c.scheme;
    EXPECT_EQ(url->as_string(), c.expected);
  }
}

TEST(Url, PathAndHostSetters) {
  auto url = Url::parse("https://h/base/?k=1#f");
  ASSERT_TRUE(url);
  url->set_path("/link");
  EXPECT_EQ(url->as_string(), "https://h/link?k=1#f");
  url->set_path("a b/../c?d");
  EXPECT_EQ(url->as_string(), "https://h/c%3Fd?k=1#f");

  ASSERT_TRUE(url->set_host("Example.ORG:99/x"));
  EXPECT_EQ(url->as_string(), "https://example.org/c%3Fd?k=1#f");
  EXPECT_EQ(url->set_host("").error(), UrlError::EmptyHost);
  EXPECT_EQ(url->set_host("a<b").error(), UrlError::InvalidDomainCharacter);

  auto mail = Url::parse("mailto:x");
  EXPECT_EQ(fmt::format("{}", mail->set_host("h").error()), "a cannot-be-a-base URL doesn\u2019t have a host to set");
}

TEST(Url, OversizedInputTextIsTheQuotedOne) {
  // Reaching the limit takes a 4 GiB input; the text is checked on its own.
  EXPECT_EQ(url_error_text(UrlError::Overflow), "URLs more than 4 GB are not supported");
}

TEST(Url, SerialisationReadsBackToItself) {
  const char* inputs[] = {"web+demo:/.//x", "http://h/a/%2e%2e", "foo:/..//x",     "file:///C|/..",
                          "http://[::]/?#", "non-special:/.//",  "a:\t/b/../..//c"};
  for (const char* input : inputs) {
    auto url = Url::parse(input);
    ASSERT_TRUE(url) << input;
    auto again = Url::parse(url->as_string());
    ASSERT_TRUE(again) << url->as_string();
    EXPECT_EQ(again->as_string(), url->as_string()) << input;
  }
}

}  // namespace
}  // namespace quorvel::common
