#include "net/http_rules.hpp"

#include "net/url.hpp"

namespace pelm::net {
namespace {

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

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

}  // namespace

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || equals_ascii_ci(host, "localhost") || host == "::1" ||
         host == "[::1]";
}

bool is_allowed_endpoint(std::string_view scheme, std::string_view host) {
  if (equals_ascii_ci(scheme, "https")) return !host.empty();
  if (equals_ascii_ci(scheme, "http")) return is_loopback_host(host);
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
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string redact_url_credentials(std::string_view url) {
  std::size_t start = 0;
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    start = scheme_end + 3;
  }
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(start, end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "<redacted>";
  out += url.substr(start + at);
  return out;
}

}  // namespace pelm::net
