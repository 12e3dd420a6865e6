#include "net/url.hpp"

#include <boost/url/parse.hpp>

namespace pelm::net {

Result<boost::urls::url> parse_absolute_url(std::string_view text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(parsed.error().message());
  if (parsed->has_authority()) {
    const auto path = parsed->encoded_path();
    if (!path.empty() && path.front() != '/') return fail("url_path_after_authority_invalid");
  }
  return boost::urls::url(*parsed);
}

}  // namespace pelm::net
