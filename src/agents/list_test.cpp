#include "agents/list.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace pelm::agents {
namespace {

TEST(MaskEndpoint, HidesUserInformationQueryAndFragmentAsCredentials) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://proxy.example/v1", "https://proxy.example/v1"},
      {"https://alice:hunter2@proxy.example/v1?key=sk-abcdefghijkl",
       "https://key-\u2026:key-\u2026@proxy.example/v1?key=sk-\u2026ijkl"},
      {"https://supersecretuser@proxy.example:8443/", "https://key-\u2026user@proxy.example:8443/"},
      {"https://u:%70assword%21xyz@h/", "https://key-\u2026:key-\u2026!xyz@h/"},
      {"http://127.0.0.1:8080/v1?api_key=0123456789&flag&empty=#part",
       "http://127.0.0.1:8080/v1?api_key=key-\u20266789&key-\u2026&empty=#key-\u2026"},
      // No authority, or an empty host: what stands before the path's "@" is user information
      // to other readers.
      {"https:alice:SECRET@h/v1", "https:key-\u2026:key-\u2026@h/v1"},
      {"https:/alice:SECRET@h/v1?q=1", "https:/key-\u2026:key-\u2026@h/v1?q=key-\u2026"},
      {"https:///alice:%53ECRET@h/v1", "https:///key-\u2026:key-\u2026@h/v1"},
      {"https:supersecretuser@h", "https:key-\u2026user@h"},
      // Without a web scheme, what reads as the scheme is the user name ("user:pw@host").
      {"user:pw@host", "key-\u2026:key-\u2026@host"},
      {"supersecretuser:pw@proxy.example:8443/v1?key=x",
       "key-\u2026user:key-\u2026@proxy.example:8443/v1?key=key-\u2026"},
      {"HTTP:alice:pw@h", "HTTP:key-\u2026:key-\u2026@h"},
      {"https:h/v1", "https:h/v1"},
      {"https://h/users/@me", "https://h/users/@me"},
      // A key is shown only as a plain lower-case name with a value.
      {"https://h/v1?SECRET", "https://h/v1?key-\u2026"},
      {"https://h/v1?SECRET=1", "https://h/v1?key-\u2026=key-\u2026"},
      {"https://h/v1?version=1", "https://h/v1?version=key-\u2026"},
      {"https://h/v1?api-version=2024-06-01&sk-abcdefghijkl=&Key=x&%73ecret=1&=y",
       "https://h/v1?api-version=key-\u20266-01&sk-\u2026ijkl=&key-\u2026=key-\u2026&"
       "key-\u2026=key-\u2026&=key-\u2026"},
      // A fragment is masked whole, as a token it may be.
      {"https://h/v1#access_token=sk-abcdefghijkl&token_type=bearer",
       "https://h/v1#key-\u2026arer"},
      {"https://h/v1#%73k-abcdefghijkl", "https://h/v1#sk-\u2026ijkl"},
      {"https://h/v1#", "https://h/v1#"},
      {"https://h/?token=a%26b%3D1234567", "https://h/?token=key-\u20264567"},
      // Not an absolute URL: shown whole unless it may hold a secret.
      {"not a url", "not a url"},
      {"alice:pw@ not a url?key=x", "key-\u2026ey=x"},
      {"not a url#access_token=abcdefghijkl", "key-\u2026ijkl"},
  };
  for (const auto& [endpoint, shown] : cases) {
    EXPECT_EQ(mask_endpoint(endpoint), shown) << endpoint;
  }
}

}  // namespace
}  // namespace pelm::agents
