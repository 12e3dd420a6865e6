/*
 * Starts a test server wired to the real service router and sends it HTTP requests. Command
 * replies are compared with what the router returns when called directly on the same client and
 * runtime, so the test needs no fixed expected bodies.
 */
#include <gtest/gtest.h>

#include <string>

#include "control_api/server.hpp"
#include "control_api/test_support.hpp"
#include "router/router.hpp"
#include "service/runtime_test_support.hpp"

namespace pelm::control_api {
namespace {

using namespace testing;

class ControlApiRouterTest : public service::testing::RuntimeFixture {
 protected:
  // Wires the three parts as serve_control_api does, but on the fixture's client and runtime.
  ServerOptions router_options() {
    ServerOptions options;
    options.dispatcher = service_router_dispatcher(handle());
    options.direct = service_router_direct(handle());
    options.assets = service_asset_resolver(handle());
    return options;
  }
  service::DesktopServiceHandle handle() const { return {client_, runtime_}; }
};

TEST_F(ControlApiRouterTest, CommandsAnswerWhatTheServiceRouterAnswers) {
  TestServer server(enabled_config(), router_options());
  for (const std::string name : {"projects.list", "assets.list", "debug.status"}) {
    net::Runtime runtime;
    const auto direct =
        runtime.block_on(router::invoke_ipc_command(name, json::Value::object(), handle()));
    const auto reply = command(server.port(), R"({"command":")" + name + R"(","payload":{}})");
    // Either outcome is accepted for a command, as long as HTTP mirrors it: a result becomes a 200
    // with the same JSON text, and an error a 502 that carries its message.
    if (direct) {
      EXPECT_EQ(reply.status, 200) << name;
      EXPECT_EQ(reply.body, json::write(*direct)) << name;
    } else {
      EXPECT_EQ(reply.status, 502) << name;
      EXPECT_NE(reply.body.find(direct.error().message()), std::string::npos) << reply.body;
    }
  }
}

TEST_F(ControlApiRouterTest, AnUnknownAssetIsNotFound) {
  TestServer server(enabled_config(), router_options());
  // Sent without a token, and still answered with the resolver's not-found error.
  const auto reply = send(
      server.port(), Call{.method = "GET", .target = "/v1/assets/asset_nope", .with_token = false});
  EXPECT_EQ(reply.status, 404);
  EXPECT_NE(reply.body.find(R"("code":"asset_not_found")"), std::string::npos) << reply.body;
}

}  // namespace
}  // namespace pelm::control_api
