#pragma once
// Small HTTP rules shared by every caller: which endpoints may be reached over plain http,
// what a valid header name and value are, and how a URL's credentials are hidden in texts.

#include <string>
#include <string_view>

namespace pelm::net {

// True for the loopback hosts the system trusts: "127.0.0.1", "localhost" (ASCII case
// ignored) and the IPv6 loopback, written "::1" or "[::1]".
bool is_loopback_host(std::string_view host);

// True when `address` is a numeric IP address that reaches this machine: 127.0.0.0/8, ::1, the
// unspecified 0.0.0.0 and ::, and IPv4-mapped forms of these (::ffff:127.0.0.1). IPv4 is read
// in every form the system's resolver reads ("127.1", "0x7f.0.0.1", "2130706433"), IPv6 with
// or without brackets. A name is not an address: "localhost" and every other name answer
// false here. Used on the addresses libcurl connects to.
bool is_loopback_address(std::string_view address);

// True when `address` is a numeric IP address of this machine or of its local network: what
// is_loopback_address accepts, and the link-local (169.254.0.0/16, fe80::/10) and private
// (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7) ranges, IPv4-mapped forms included.
// Read like is_loopback_address; a name answers false.
bool is_local_network_address(std::string_view address);

// The one endpoint rule: https may go anywhere, plain http only to a loopback host. The scheme
// is compared ASCII case-insensitively; every other scheme is refused.
bool is_allowed_endpoint(std::string_view scheme, std::string_view host);

// The same rule for a URL text: false when it does not parse as an absolute URL with a host.
bool is_allowed_endpoint_url(std::string_view url);

// A header name is an RFC 9110 token (one or more of the visible characters other than the
// delimiters "(),/:;<=>?@[\]{}).
bool is_valid_header_name(std::string_view name);

// A header value holds no control character other than tab (no CR, LF, NUL, DEL...).
bool is_valid_header_value(std::string_view value);

// A token, the same rule as header names (used for request methods).
bool is_token(std::string_view text);

// `url` with its user information (user name and password) replaced by "<redacted>":
// "http://<redacted>@proxy:8080". Works on text, so a URL that does not parse, or one without a
// scheme, is hidden the same way. A password may hold any character, "/", "?", "#" and "@"
// included, so everything after the scheme up to the last "@" of the text counts as user
// information: a path or query with an "@" is hidden with it. For showing proxy URLs and
// refused URLs in logs, errors and on standard error.
std::string redact_url_credentials(std::string_view url);

}  // namespace pelm::net
