// The control API under a flood of connections from a local process without the token.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/descriptor_limit.hpp"
#include "control_api/server.hpp"
#include "control_api/test_support.hpp"
#include "control_api/tokenless_flood.hpp"

namespace pelm::control_api {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr int kFloodConnections = 2000;
constexpr std::size_t kBodySent = 128 * 1024;  // of each announced 1 MiB body
const std::string kDebugStatus = R"({"command":"debug.status","payload":{}})";

// The median time a token holder waits for the answer to a command, over `rounds`.
std::chrono::microseconds median_command_time(std::uint16_t port, int rounds) {
  std::vector<std::chrono::microseconds> times;
  for (int i = 0; i < rounds; ++i) {
    const auto started = std::chrono::steady_clock::now();
    const auto reply = command(port, kDebugStatus);
    times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started));
    EXPECT_EQ(reply.status, 200);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

TEST(ControlApiLoadTest, AFloodOfTokenlessBodiesHoldsLittleMemoryAndLetsTheTokenHolderIn) {
  if (limits::raise_descriptor_limit() < 2 * kFloodConnections + 200) {
    GTEST_SKIP() << "needs descriptors for " << kFloodConnections << " connections";
  }
  const ControlApiConfig config = enabled_config();  // the default 1 MiB body limit
  TestServer server(config);
  const auto before_time = median_command_time(server.port(), 21);
  const auto before_memory = resident_bytes();

  TokenlessFlood flood(server.port(), server.host(), kFloodConnections, config.max_body_bytes,
                       kBodySent);
  ASSERT_TRUE(flood.wait_connected(20s)) << flood.connected();
  const auto during_time = median_command_time(server.port(), 21);
  const auto after_memory = resident_bytes();
  const auto growth = after_memory > before_memory ? after_memory - before_memory : 0;

  std::printf("flood of %d: resident growth %.1f MiB; command %lld us before, %lld us during\n",
              kFloodConnections, static_cast<double>(growth) / (1 << 20),
              static_cast<long long>(before_time.count()),
              static_cast<long long>(during_time.count()));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (The sanitizers keep freed memory and shadow memory of their own: no figure to hold them to.)
  EXPECT_LT(growth, 64u << 20);
#endif
  // The target is 100 ms; a loaded machine slows the command without the flood as well.
  EXPECT_LT(during_time, std::max<std::chrono::microseconds>(100ms, 20 * before_time));
  EXPECT_EQ(server.dispatcher.calls(), 42);
}

}  // namespace
}  // namespace pelm::control_api
