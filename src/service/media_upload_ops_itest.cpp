/*
 * Drives the upload operation from its entry point to a fake remote service, with a signed-in
 * session opened on that service's address. Each call is flattened to one string, either the
 * answer's JSON or the error's message, so successes and failures are compared in the same way.
 * The fake's recorded requests and uploads then show how far a call got.
 */
#include "service/media_upload_ops.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_remote_service.hpp"
#include "fakes/run_task.hpp"
#include "json/test_support.hpp"
#include "sdk/media_upload.hpp"
#include "sdk/session.hpp"
#include "sdk/session_file.hpp"
#include "sdk/session_test_support.hpp"
#include "service/runtime_test_support.hpp"

namespace pelm::service {
namespace {

class MediaUploadOpsTest : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    use_session(sdk::testing::open_test_session(data_.path() / "pelm-sdk-remote", nullptr, {},
                                                service_.base_url()));
    // The stored state names the same base URL as the session, and the committed key gives the
    // operation a credential to find. Without this step the tests would end at
    // "pelm_not_authenticated".
    records::PelmSessionState state = sdk::default_session_state(service_.base_url());
    state.configured = true;
    ASSERT_TRUE(session_->commit_sign_in("sk-test-key", state));
    service_.set_upload_target("/bucket/put");
    // The presigned address leads back to the fake's own "/bucket/put", so the file's bytes arrive
    // where they can be counted. The public URL is just text that the answer has to repeat.
    service_.set_presign(R"({"upload_url":")" + service_.base_url() +
                         R"(/bucket/put","public_url":"https://cdn.example.com/up.png"})");
  }

  // The answer as JSON, or the error.
  std::string upload(const std::string& client, MediaUploadRequest request) {
    auto out = fakes::run_task(pelm_media_upload(runtime_, client, std::move(request)));
    // The outer value is empty when the task gave no result, which is kept apart from an error the
    // operation returned.
    if (!out) return "unfinished";
    return *out ? json::write(json::encode(**out)) : out->error().message();
  }

  fakes::FakeRemoteService service_;
};

TEST_F(MediaUploadOpsTest, UploadsThePayloadAndRepeatsItsTexts) {
  struct Case {
    const char* name;
    MediaUploadRequest request;
    std::string outcome;
    std::size_t uploads;
  };
  // "aGk=" is the base64 of "hi", hence a byteLength of 2. The capital in "Image" has to survive
  // into the answer.
  const std::vector<Case> cases = {
      {"the texts go on as given",
       {"a b (1).png", "image/png", "Image", "aGk="},
       R"({"byteLength":2,"fileName":"a b (1).png","kind":"Image","mimeType":"image/png",)"
       R"("publicUrl":"https://cdn.example.com/up.png"})",
       1},
      {"white space is not base64",
       {"a.png", "image/png", "image", "aG k="},
       "pelm_media_base64_invalid",
       0},
      {"nothing to upload", {"a.png", "image/png", "image", ""}, "pelm_media_empty", 0},
      {"an upload failure is its display text",
       {"a.png", "image png", "image", "aGk="},
       "media_mime_invalid",
       0},
  };
  for (const Case& c : cases) {
    // The fake keeps its uploads across cases, so each case is judged by the difference.
    const std::size_t before = service_.uploads().size();
    EXPECT_EQ(upload(client_, c.request), c.outcome) << c.name;
    EXPECT_EQ(service_.uploads().size() - before, c.uploads) << c.name;
  }
  // The first case is the first to reach the service, so the front presign request belongs to "a b
  // (1).png".
  const auto presigns = service_.requests_to(sdk::kPresignPath);
  ASSERT_FALSE(presigns.empty());
  EXPECT_EQ(json::testing::json_of(presigns.front().body)["filename"], "a b (1).png");
  EXPECT_EQ(json::testing::json_of(presigns.front().body)["dir"], "workspace/images");
}

TEST_F(MediaUploadOpsTest, CapabilityAndCredentialComeFirst) {
  const MediaUploadRequest request("a.png", "image/png", "image", "aGk=");
  // The session is still signed in here, so this refusal can come from the capability check alone.
  EXPECT_EQ(upload(testing::kStranger, request), "capability_denied:PelmSdkUse");
  ASSERT_TRUE(session_->sign_out());
  EXPECT_EQ(upload(client_, request), "pelm_not_authenticated");
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace pelm::service
