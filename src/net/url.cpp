#include "net/url.hpp"

#include <boost/url/parse.hpp>

#include <string>

namespace pelm::net {
namespace {

// An authority followed by a path that does not begin with "/": what Boost.URL reads apart
// where every other reader sees one longer host.
bool authority_runs_into_path(const boost::urls::url_view_base& url) {
  if (!url.has_authority()) return false;
  const auto path = url.encoded_path();
  return !path.empty() && path.front() != '/';
}

}  // namespace

Result<boost::urls::url> parse_absolute_url(std::string_view text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return fail(Error(std::string(kUrlSyntaxInvalid), Error(parsed.error().message())));
  }
  if (authority_runs_into_path(*parsed)) return fail(std::string(kUrlPathAfterAuthority));
  return boost::urls::url(*parsed);
}

Result<boost::urls::url> resolve_url_reference(const boost::urls::url& base,
                                               std::string_view reference) {
  const auto parsed = boost::urls::parse_uri_reference(reference);
  if (!parsed) {
    return fail(Error(std::string(kUrlSyntaxInvalid), Error(parsed.error().message())));
  }
  // Resolution would put a "/" between the two ("//127.0.0.1.evil.example/" would become
  // "http://127.0.0.1/.evil.example/"): refused before.
  if (authority_runs_into_path(*parsed)) return fail(std::string(kUrlPathAfterAuthority));
  boost::urls::url resolved;
  if (const auto done = boost::urls::resolve(base, *parsed, resolved); !done) {
    return fail(Error(std::string(kUrlSyntaxInvalid), Error(done.error().message())));
  }
  // The joined text is read again, so that it means to every later reader what it says.
  return parse_absolute_url(std::string(resolved.buffer()));
}

}  // namespace pelm::net
