#include "net/url.hpp"

#include <boost/url/parse.hpp>

#include <string>
#include <string_view>

namespace pelm::net {
namespace {

// An authority followed by a path that does not begin with "/": what Boost.URL reads apart
// where every other reader sees one longer host.
bool authority_runs_into_path(const boost::urls::url_view_base& url) {
  if (!url.has_authority()) return false;
  const auto path = url.encoded_path();
  return !path.empty() && path.front() != '/';
}

// The dot segments "." and ".." of an escaped path removed (RFC 3986, 5.2.4); escapes stay as
// they are.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  const auto drop_last_segment = [&out] {
    const std::size_t slash = out.rfind('/');
    out.resize(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const std::size_t end = in.find('/', 1);
      const std::size_t length = end == std::string_view::npos ? in.size() : end;
      out.append(in.substr(0, length));
      in.remove_prefix(length);
    }
  }
  return out;
}

// The query of `query_from` and the fragment of `fragment_from`, each when it has one.
void append_query_and_fragment(std::string& out, const boost::urls::url_view_base& query_from,
                               const boost::urls::url_view_base& fragment_from) {
  if (query_from.has_query()) {
    out.push_back('?');
    out.append(query_from.encoded_query());
  }
  if (fragment_from.has_fragment()) {
    out.push_back('#');
    out.append(fragment_from.encoded_fragment());
  }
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
  // Resolved here on the escaped text: Boost.URL 1.81's resolve decodes escapes in the path
  // ("a%2Fb" becomes "a/b"), which would send the request somewhere else.
  const boost::urls::url_view& ref = *parsed;
  std::string out;
  if (ref.has_scheme()) {
    out.append(ref.scheme());
    out.push_back(':');
  } else {
    out.append(base.scheme());
    out.push_back(':');
  }
  if (ref.has_scheme() || ref.has_authority()) {
    if (ref.has_authority()) {
      out.append("//");
      out.append(ref.encoded_authority());
    }
    out.append(remove_dot_segments(ref.encoded_path()));
    append_query_and_fragment(out, ref, ref);
  } else {
    if (base.has_authority()) {
      out.append("//");
      out.append(base.encoded_authority());
    }
    const std::string_view path = ref.encoded_path();
    if (path.empty()) {
      out.append(base.encoded_path());
      if (ref.has_query()) {
        append_query_and_fragment(out, ref, ref);
      } else {
        append_query_and_fragment(out, base, ref);
      }
    } else {
      if (path.front() == '/') {
        out.append(remove_dot_segments(path));
      } else {
        // Merged with the base path: its last segment replaced.
        const std::string_view base_path = base.encoded_path();
        std::string merged;
        if (base.has_authority() && base_path.empty()) {
          merged = "/";
        } else {
          const std::size_t slash = base_path.rfind('/');
          if (slash != std::string_view::npos) merged = base_path.substr(0, slash + 1);
        }
        merged.append(path);
        out.append(remove_dot_segments(merged));
      }
      append_query_and_fragment(out, ref, ref);
    }
  }
  // The joined text is read again, so that it means to every later reader what it says.
  return parse_absolute_url(out);
}

}  // namespace pelm::net
