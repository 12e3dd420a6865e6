/*
 * Checks three pure helpers of the download: the rule a URL must pass, the stored name, and the
 * stored MIME type. No request is sent; each case is a string put through a function and compared
 * with the expected answer. The name test parses its URLs through the URL check, so its rows must
 * themselves be acceptable URLs.
 */
#include "assets/remote_download.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pelm::assets {
namespace {

TEST(CheckRemoteMediaUrlTest, HttpsOrLoopbackHttp) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"https://cdn.example.com/a.png", ""},
      {"HTTPS://cdn.example.com/a.png", ""},
      {"http://127.0.0.1:8080/a.png", ""},
      {"http://localhost/a.png", ""},
      {"http://[::1]:9/a.png", ""},
      {"http://cdn.example.com/a.png", "asset_remote_https_required"},
      {"ftp://cdn.example.com/a.png", "asset_remote_https_required"},
      {"ftp://127.0.0.1/a.png", "asset_remote_https_required"},
      {"file:///etc/passwd", "asset_remote_https_required"},
      {"data:image/png;base64,AAAA", "asset_remote_https_required"},
      {"not a url", "asset_remote_url_invalid"},
      {"/a.png", "asset_remote_url_invalid"},
      {"https:a.png", "asset_remote_url_invalid"},
  };
  for (const auto& c : cases) {
    auto checked = check_remote_media_url(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.url << ": " << checked.error().diagnostic();
    } else {
      // Stops the test here if the URL was accepted, since there would be no error to read on the
      // next line.
      ASSERT_FALSE(checked) << c.url;
      EXPECT_EQ(checked.error().message(), c.error) << c.url;
    }
  }
}

TEST(RemoteMediaNameTest, GivenNameThenLastSegmentThenGeneratedMedia) {
  struct Case {
    std::optional<std::string> given;
    std::string url;
    std::string expected;
  };
  // A path ending in "/" has an empty last segment, so the fixed name is used. "%20" stays as
  // three characters because escapes are not decoded, and so it does not count as blank.
  const Case cases[] = {
      {"cat.png", "https://e.com/x/y.png", "cat.png"},
      {" \t", "https://e.com/x/y.png", "y.png"},
      {std::nullopt, "https://e.com/x/my%20file.png?sig=1#f", "my%20file.png"},
      {std::nullopt, "https://e.com/x/", "generated-media"},
      {std::nullopt, "https://e.com", "generated-media"},
      {std::nullopt, "https://e.com/%20", "%20"},
  };
  for (const auto& c : cases) {
    auto url = check_remote_media_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(remote_media_name(c.given, *url), c.expected) << c.url;
  }
}

TEST(RemoteMediaMimeTest, GivenThenAnsweredThenOctetStream) {
  EXPECT_EQ(remote_media_mime("image/webp", "image/png"), "image/webp");
  // A blank given type counts as absent and does not hide the answered one.
  EXPECT_EQ(remote_media_mime("  ", "image/png"), "image/png");
  EXPECT_EQ(remote_media_mime(std::nullopt, "image/png"), "image/png");
  EXPECT_EQ(remote_media_mime(std::nullopt, std::nullopt), "application/octet-stream");
}

}  // namespace
}  // namespace pelm::assets
