/*
 * Checks the texts of SdkError from a table with one row per kind: each row builds its error
 * through the matching factory, and the loop compares display(), debug() and the message of
 * to_error() with literals.
 */
#include "sdk/error.hpp"

#include <gtest/gtest.h>

namespace pelm::sdk {
namespace {

TEST(SdkError, DisplayAndDebugTexts) {
  const struct {
    SdkError error;
    const char* display;
    // The Cache row gives this as a raw string: its \n is a backslash and an n, while its display
    // text holds a real line break.
    const char* debug;
  } cases[] = {
      {SdkError::invalid_configuration("prompt_required"), "prompt_required",
       R"(InvalidConfiguration("prompt_required"))"},
      {SdkError::http(404, "not_found", "no \"such\" model"), "PelmAPI HTTP 404: no \"such\" model",
       R"(Http { status: 404, code: "not_found", message: "no \"such\" model" })"},
      {SdkError::transport("proxy_config_failed: x"),
       "PelmAPI transport error: proxy_config_failed: x", R"(Transport("proxy_config_failed: x"))"},
      {SdkError::response("model_catalog_array_missing"),
       "PelmAPI response error: model_catalog_array_missing",
       R"(Response("model_catalog_array_missing"))"},
      {SdkError::cache("line\nbreak"), "PelmAPI cache error: line\nbreak",
       R"(Cache("line\nbreak"))"},
      {SdkError::poll_timeout(), "PelmAPI async task timed out", "PollTimeout"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // The project error carries the display text, so the Http row's "not_found" is lost here.
    EXPECT_EQ(c.error.to_error().message(), c.display);
  }
}

}  // namespace
}  // namespace pelm::sdk
