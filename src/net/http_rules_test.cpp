#include "net/http_rules.hpp"
#include "net/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelm::net {
namespace {

TEST(HttpRulesTest, PlainHttpOnlyReachesLoopbackHosts) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com/v1", true},
      {"HTTPS://api.example.com", true},
      {"http://127.0.0.1:8080/sync", true},
      {"http://localhost/x", true},
      {"http://LocalHost:9/x", true},
      {"http://[::1]:7000/", true},
      {"https://[::1]/", true},
      {"http://example.com/", false},
      {"http://127.0.0.2/", false},  // only the three loopback names
      {"http://localhost.example.com/", false},
      // Hosts that only begin like a loopback address (a parser that stops early would read
      // them as one).
      {"http://127.0.0.1.nip.io/", false},
      {"http://127.0.0.1abc/", false},
      {"http://[::1]x/", false},
      {"http://localhost:80abc/", false},
      {"http://[::2]/", false},
      {"ftp://127.0.0.1/", false},
      {"ws://localhost/", false},
      {"https:///path-only", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_endpoint_url(c.url), c.allowed) << c.url;
  }
  // The same rule on parts, as callers that parsed the URL themselves use it.
  EXPECT_TRUE(is_allowed_endpoint("http", "::1"));
  EXPECT_TRUE(is_allowed_endpoint("Http", "[::1]"));
  EXPECT_FALSE(is_allowed_endpoint("https", ""));
  EXPECT_FALSE(is_allowed_endpoint("http", "0.0.0.0"));
}

TEST(HttpRulesTest, AbsoluteUrlsNeedASlashAfterTheirAuthority) {
  for (const std::string text :
       {"https://a.example/x?y#z", "http://127.0.0.1", "http://127.0.0.1?q", "mailto:a@b"}) {
    EXPECT_TRUE(parse_absolute_url(text).has_value()) << text;
  }
  const std::pair<std::string, std::string_view> refused[] = {
      {"http://127.0.0.1.evil.example/", kUrlPathAfterAuthority},
      {"https://1.2.3.4.5/", kUrlPathAfterAuthority},
      {"/relative", kUrlSyntaxInvalid},
      {"no scheme", kUrlSyntaxInvalid},
      {"", kUrlSyntaxInvalid},
  };
  for (const auto& [text, code] : refused) {
    const auto parsed = parse_absolute_url(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message(), code) << text;  // never the URL itself
  }
  const auto parsed = parse_absolute_url("http://[::1]:8080/p");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->encoded_host(), "[::1]");
  EXPECT_EQ(parsed->port(), "8080");
}

TEST(HttpRulesTest, ReferencesResolveAgainstTheBaseAndAreReadAgain) {
  const auto base = parse_absolute_url("http://127.0.0.1:8080/a/b?q=1");
  ASSERT_TRUE(base.has_value());
  const std::vector<std::pair<std::string, std::string>> resolved = {
      {"/x", "http://127.0.0.1:8080/x"},
      {"c", "http://127.0.0.1:8080/a/c"},
      {"../c", "http://127.0.0.1:8080/c"},
      {"?z", "http://127.0.0.1:8080/a/b?z"},
      {"//localhost:9/y", "http://localhost:9/y"},
      {"https://h.example/p#f", "https://h.example/p#f"},
      // Escapes are kept: an escaped "/" is no separator, an escaped "." no dot segment.
      {"/m/a+b%2Fc/x?k=%2F", "http://127.0.0.1:8080/m/a+b%2Fc/x?k=%2F"},
      {"d%2E%2E/./e/../f", "http://127.0.0.1:8080/a/d%2E%2E/f"},
      {"../../../g", "http://127.0.0.1:8080/g"},
      {"", "http://127.0.0.1:8080/a/b?q=1"},
      {".", "http://127.0.0.1:8080/a/"},
      {"//other/p/./q/..", "http://other/p/"},
      {"#f", "http://127.0.0.1:8080/a/b?q=1#f"},
      {"./c/./d/..", "http://127.0.0.1:8080/a/c/"},
      {"/x/../y?k#f", "http://127.0.0.1:8080/y?k#f"},
      {"http:c", "http:c"},
      {"j%2F1/x", "http://127.0.0.1:8080/a/j%2F1/x"},
      {"%2e/%2E%2e%2f", "http://127.0.0.1:8080/a/%2e/%2E%2e%2f"},
  };
  for (const auto& [reference, expected] : resolved) {
    const auto url = resolve_url_reference(*base, reference);
    EXPECT_EQ(url ? std::string(url->buffer()) : url.error().message(), expected) << reference;
  }
  for (const std::string reference :
       {"//127.0.0.1.evil.example/x", "https://127.0.0.1.evil.example/", "http://[::1", "a b"}) {
    EXPECT_FALSE(resolve_url_reference(*base, reference).has_value()) << reference;
  }
}

TEST(HttpRulesTest, LoopbackAddressesInEveryNumericSpelling) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},
      {"127.1", true},
      {"127.255.255.254", true},
      {"2130706433", true},
      {"0x7f.0.0.1", true},
      {"0177.0.0.1", true},
      {"0.0.0.0", true},
      {"0", true},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.0.0.1]", true},
      {"::ffff:7f00:2", true},
      {"::ffff:0.0.0.0", true},
      {"10.0.0.1", false},
      {"128.0.0.1", false},
      {"192.0.2.2", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"fe80::1", false},
      {"localhost", false},  // a name: what it resolves to is checked, not the name
      {"foo.localhost", false},
      {"127.0.0.1.nip.io", false},
      {"127.0.0.1 ", false},
      {std::string("127.0.0.1\0x", 11), false},
      {"", false},
      {"[]", false},
  };
  for (const auto& [address, loopback] : cases) {
    EXPECT_EQ(is_loopback_address(address), loopback) << address;
  }
}

TEST(HttpRulesTest, LocalNetworkAddressesAddPrivateAndLinkLocalRanges) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.1", true},
      {"::1", true},
      {"10.0.0.1", true},
      {"0xa.1", true},  // 10.0.0.1
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"192.169.0.1", false},
      {"169.254.169.254", true},
      {"169.255.0.1", false},
      {"fe80::1", true},
      {"[febf::1]", true},
      {"fec0::1", false},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe00::1", false},
      {"::ffff:10.0.0.1", true},
      {"::ffff:192.168.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"8.8.8.8", false},
      {"2001:db8::1", false},
      {"router.lan", false},  // a name: what it resolves to is checked, not the name
      {"", false},
  };
  for (const auto& [address, local] : cases) {
    EXPECT_EQ(is_local_network_address(address), local) << address;
  }
}

TEST(HttpRulesTest, HeaderNamesAreTokensAndValuesHaveNoControlCharactersButTab) {
  for (const std::string name :
       {"Content-Type", "x-api-key", "idempotency-key", "A1!#$%&'*+.^_`|~"}) {
    EXPECT_TRUE(is_valid_header_name(name)) << name;
  }
  for (const std::string name :
       {"", "Bad Name", "a:b", "tab\there", "quote\"", "(x)", "slash/", "n\xC3\xA9", "new\nline"}) {
    EXPECT_FALSE(is_valid_header_name(name)) << name;
  }
  for (const std::string value : {"", "Bearer abc.def", "tab\tinside", " spaced ", "caf\xC3\xA9"}) {
    EXPECT_TRUE(is_valid_header_value(value)) << value;
  }
  for (const std::string& value :
       {std::string("a\rb"), std::string("a\nb"), std::string("a\r\nX: y"), std::string("a\0b", 3),
        std::string("bell\x07"), std::string("esc\x1b[31m"), std::string("del\x7f"),
        std::string("\x01")}) {
    EXPECT_FALSE(is_valid_header_value(value)) << value;
  }
}

TEST(HttpRulesTest, CredentialsOfUrlsAreRedacted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://user:secret@proxy.local:8080", "http://<redacted>@proxy.local:8080"},
      {"socks5h://only-user@10.0.0.1:1080/", "socks5h://<redacted>@10.0.0.1:1080/"},
      {"http://u:p@ss@host:1/path", "http://<redacted>@host:1/path"},
      {"user:secret@proxy:3128", "<redacted>@proxy:3128"},
      {"http://127.0.0.1:7892", "http://127.0.0.1:7892"},
      {"https://host/path", "https://host/path"},
      // Passwords with the characters that end an authority in a well-formed URL.
      {"http://ana:pa/ss@proxy.corp:3128", "http://<redacted>@proxy.corp:3128"},
      {"http://ana:pa?ss@proxy.corp:3128", "http://<redacted>@proxy.corp:3128"},
      {"http://ana:pa#ss@proxy.corp:3128/", "http://<redacted>@proxy.corp:3128/"},
      {"ana:a/b?c#d@proxy.corp:3128", "<redacted>@proxy.corp:3128"},
      // The same text as a path holding "@": hidden too, since the two cannot be told apart.
      {"https://host/path@elsewhere", "https://<redacted>@elsewhere"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) {
    EXPECT_EQ(redact_url_credentials(url), shown) << url;
  }
}

}  // namespace
}  // namespace pelm::net
