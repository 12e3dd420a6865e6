#pragma once
// Parsing of absolute URLs for everything that sends requests or checks endpoints.
//
// Boost.URL 1.81 accepts an authority that runs straight into text without a "/": it reads
// "http://127.0.0.1.evil.example/" as host 127.0.0.1 with the path ".evil.example/", where
// every other parser (libcurl included) sees the host 127.0.0.1.evil.example. Such a URL would
// pass a loopback check and mean something else to the transport, so it is refused here. Code
// outside this file never calls Boost.URL's parsers itself.

#include <boost/url/url.hpp>

#include <string_view>

#include "base/error.hpp"

namespace pelm::net {

// Failure codes of the two readers below. The URL itself is never part of the message (it may
// hold credentials).
inline constexpr std::string_view kUrlSyntaxInvalid = "url_syntax_invalid";
inline constexpr std::string_view kUrlPathAfterAuthority = "url_path_after_authority_invalid";

// `text` as an absolute URL (scheme ":" ..., a fragment allowed). When it has an authority, its
// path must be empty or begin with "/". Fails with "url_syntax_invalid" (the parser's text as
// the cause) or "url_path_after_authority_invalid".
Result<boost::urls::url> parse_absolute_url(std::string_view text);

// `reference` (absolute, or relative as in a Location header) resolved against `base` by the
// standard reference resolution; the result passes parse_absolute_url. Fails as
// parse_absolute_url does.
Result<boost::urls::url> resolve_url_reference(const boost::urls::url& base,
                                               std::string_view reference);

}  // namespace pelm::net
