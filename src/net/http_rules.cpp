#include "net/http_rules.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

#include "base/ascii.hpp"
#include "net/url.hpp"

namespace pelm::net {
namespace {

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// 127.0.0.0/8 and 0.0.0.0 (host byte order).
bool is_local_ipv4(std::uint32_t address) {
  return (address >> 24) == 127 || address == 0;
}

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and 169.254.0.0/16, besides is_local_ipv4.
bool is_local_network_ipv4(std::uint32_t address) {
  return is_local_ipv4(address) || (address >> 24) == 10 || (address >> 20) == 0xac1 ||
         (address >> 16) == 0xc0a8 || (address >> 16) == 0xa9fe;
}

// Reads `address` as the system's resolver does and asks `ipv4` of an IPv4 address (plain or
// IPv4-mapped) and `ipv6` of any other IPv6 address.
template <class V4, class V6>
bool classify_address(std::string_view address, V4 ipv4, V6 ipv6) {
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  // The system's readers stop at a NUL or a blank and ignore what follows.
  if (address.empty() || address.find_first_of(std::string_view(" \t\n\0", 4)) != address.npos) {
    return false;
  }
  const std::string text(address);
  if (text.find(':') == std::string::npos) {
    in_addr v4{};
    return ::inet_aton(text.c_str(), &v4) != 0 && ipv4(ntohl(v4.s_addr));
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&v6)) return ipv6(v6);
  const auto* bytes = v6.s6_addr;
  return ipv4((std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) |
              (std::uint32_t{bytes[14]} << 8) | std::uint32_t{bytes[15]});
}

}  // namespace

bool is_loopback_address(std::string_view address) {
  return classify_address(address, is_local_ipv4, [](const in6_addr&) { return false; });
}

bool is_local_network_address(std::string_view address) {
  return classify_address(address, is_local_network_ipv4, [](const in6_addr& v6) {
    // fe80::/10 (link-local) and fc00::/7 (unique local).
    return IN6_IS_ADDR_LINKLOCAL(&v6) || (v6.s6_addr[0] & 0xfe) == 0xfc;
  });
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || ascii::equals_ignoring_case(host, "localhost") || host == "::1" ||
         host == "[::1]";
}

bool is_allowed_endpoint(std::string_view scheme, std::string_view host) {
  if (ascii::equals_ignoring_case(scheme, "https")) return !host.empty();
  if (ascii::equals_ignoring_case(scheme, "http")) return is_loopback_host(host);
  return false;
}

bool is_allowed_endpoint_url(std::string_view url) {
  const auto parsed = parse_absolute_url(url);
  if (!parsed || !parsed->has_authority()) return false;
  return is_allowed_endpoint(parsed->scheme(), parsed->encoded_host());
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_valid_header_name(std::string_view name) {
  return is_token(name);
}

bool is_valid_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

std::string redact_url_credentials(std::string_view url) {
  std::size_t start = 0;
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    start = scheme_end + 3;
  }
  const auto at = url.substr(start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "<redacted>";
  out += url.substr(start + at);
  return out;
}

}  // namespace pelm::net
