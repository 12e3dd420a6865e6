// The inference operations on a real runtime, against the loopback fake gateway.

#include "service/inference_ops.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_gateway.hpp"
#include "fakes/run_task.hpp"
#include "inference/inference_gateway.hpp"
#include "platform/folder_opener.hpp"
#include "service/runtime.hpp"
#include "service/runtime_test_support.hpp"

namespace pelm::service {
namespace {

namespace asio = boost::asio;
using json::Value;

using Operation = std::function<asio::awaitable<Result<Value>>(
    std::shared_ptr<const DesktopServiceRuntime>, std::string)>;

const std::vector<std::pair<std::string, Operation>>& operations() {
  static const std::vector<std::pair<std::string, Operation>> all = {
      {"inference.capabilities",
       [](auto runtime, std::string client) {
         return inference_capabilities(std::move(runtime), std::move(client));
       }},
      {"inference.submit",
       [](auto runtime, std::string client) {
         return inference_submit(std::move(runtime), std::move(client), Value{{"prompt", "x"}});
       }},
      {"inference.get",
       [](auto runtime, std::string client) {
         return inference_get(std::move(runtime), std::move(client), InferenceJobRequest("j1"));
       }},
      {"inference.cancel",
       [](auto runtime, std::string client) {
         return inference_cancel(std::move(runtime), std::move(client), InferenceJobRequest("j1"));
       }},
  };
  return all;
}

class InferenceOpsTest : public testing::RuntimeFixture {
 protected:
  // Reassembles the runtime with `gateway` (null: none) and registers the client anew.
  void use_gateway(std::shared_ptr<const inference::InferenceGatewayClient> gateway) {
    runtime_ = new_desktop_service_runtime(DesktopServiceParts{
        .data_dir = data_.path(),
        .device_id = "desktop_device",
        .session = session_,
        .blocking = pool_,
        .store = runtime_->store,
        .asset_importer = runtime_->asset_importer,
        .package_registry = runtime_->package_registry,
        .inference_gateway = std::move(gateway),
        .folder_opener = opener_,
    });
    client_ = register_desktop_client(*runtime_);
  }

  void SetUp() override {
    RuntimeFixture::SetUp();
    auto gateway =
        inference::build_inference_gateway_client(fake_.base_url(), env::Environment({}));
    ASSERT_TRUE(gateway);
    use_gateway(std::make_shared<const inference::InferenceGatewayClient>(std::move(*gateway)));
  }

  Result<Value> run(const Operation& operation, const std::string& client) {
    auto out = fakes::run_task(operation(runtime_, client));
    return out ? std::move(*out) : fail("unfinished");
  }

  fakes::FakeGateway fake_;
};

TEST_F(InferenceOpsTest, EachOperationAnswersTheGatewaysJson) {
  fake_.set_capabilities(R"({"gpus":1})");
  fake_.add_job("j1", "running");
  const std::vector<std::string> answers = {
      R"({"gpus":1})",
      R"({"id":"job-1","input":{"prompt":"x"},"status":"queued"})",
      R"({"id":"j1","input":null,"status":"running"})",
      R"({"id":"j1","input":null,"status":"cancelled"})",
  };
  for (std::size_t i = 0; i < operations().size(); ++i) {
    const auto& [name, operation] = operations()[i];
    const auto answer = run(operation, client_);
    ASSERT_TRUE(answer) << name << ": " << answer.error().diagnostic();
    EXPECT_EQ(json::write(*answer), answers[i]) << name;
  }
  EXPECT_EQ(fake_.requests().size(), operations().size());
}

TEST_F(InferenceOpsTest, AClientWithoutInferenceUseIsRefusedBeforeAnyRequest) {
  for (const auto& [name, operation] : operations()) {
    const auto answer = run(operation, testing::kStranger);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error().message(), "capability_denied:InferenceUse") << name;
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(InferenceOpsTest, ABlankJobIdIsRefusedBeforeAnyRequest) {
  // Empty, the id would leave "v1/jobs/": the gateway's list of jobs, not a job.
  fake_.add_job("j1", "running");
  for (const std::string id : {"", " ", "\t\n"}) {
    for (const bool cancel : {false, true}) {
      SCOPED_TRACE((cancel ? "inference.cancel \"" : "inference.get \"") + id + "\"");
      auto answer =
          fakes::run_task(cancel ? inference_cancel(runtime_, client_, InferenceJobRequest(id))
                                 : inference_get(runtime_, client_, InferenceJobRequest(id)));
      ASSERT_TRUE(answer);
      ASSERT_FALSE(*answer);
      EXPECT_EQ(answer->error().message(), "ipc_jobId_required");
      // The capability still comes first.
      auto stranger = fakes::run_task(
          cancel ? inference_cancel(runtime_, testing::kStranger, InferenceJobRequest(id))
                 : inference_get(runtime_, testing::kStranger, InferenceJobRequest(id)));
      ASSERT_TRUE(stranger);
      ASSERT_FALSE(*stranger);
      EXPECT_EQ(stranger->error().message(), "capability_denied:InferenceUse");
    }
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(InferenceOpsTest, ARuntimeWithoutAGatewayAnswersThatItHasNone) {
  use_gateway(nullptr);
  for (const auto& [name, operation] : operations()) {
    const auto answer = run(operation, client_);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error().message(), kInferenceGatewayMissing) << name;
  }
}

}  // namespace
}  // namespace pelm::service
