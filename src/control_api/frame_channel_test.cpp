/*
 * Runs the channel with a real producer thread and a reader coroutine on an io_context, then
 * checks the Host rule of the server against a table of cases. In the channel tests, io.run
 * returns only once the reader has seen the end of the stream, so the last sender has to be gone
 * by then. The producer is joined before the results are checked.
 */
#include "control_api/frame_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control_api/server.hpp"

namespace pelm::control_api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Reads the channel to its end, noting each quiet spell as "(quiet)" (and telling `on_quiet`).
asio::awaitable<std::vector<std::string>> drain(std::shared_ptr<FrameChannel> channel,
                                                std::chrono::milliseconds quiet,
                                                std::function<void()> on_quiet = {}) {
  std::vector<std::string> seen;
  for (;;) {
    auto texts = co_await channel->receive(quiet);
    // An empty batch means either the end or a quiet spell, and finished tells them apart. Asking
    // only after an empty batch keeps the last frames from being lost.
    if (texts.empty() && channel->finished()) co_return seen;
    if (texts.empty()) {
      seen.emplace_back("(quiet)");
      if (on_quiet) on_quiet();
    }
    for (auto& text : texts)
      seen.push_back(std::move(text));
  }
}

TEST(FrameChannelTest, FramesFromAnotherThreadArriveInOrderAndTheLastSenderEndsTheStream) {
  asio::io_context io;
  auto channel = FrameChannel::create(io.get_executor());
  auto sender = channel->sender();
  // Moving the sender leaves the test's own variable without a channel, so the thread holds the
  // only sending end and the stream ends when the thread does.
  std::thread producer([sender = std::move(sender)]() mutable {
    for (int i = 0; i < 2000; ++i)
      sender.send(json::Value{{"n", i}});
  });
  auto seen = asio::co_spawn(io, drain(channel, 10s), asio::use_future);
  io.run();
  producer.join();
  const auto frames = seen.get();
  // A quiet spell would add an entry of its own, so exactly 2000 also shows that none was
  // reported.
  ASSERT_EQ(frames.size(), 2000u);
  EXPECT_EQ(frames.front(), R"({"n":0})");
  EXPECT_EQ(frames.back(), R"({"n":1999})");
}

TEST(FrameChannelTest, AQuietSpellIsReportedAndFramesAfterTheReaderLeftAreDropped) {
  asio::io_context io;
  auto channel = FrameChannel::create(io.get_executor());
  auto sender = channel->sender();
  // The frame comes once the reader has reported a quiet spell (or after ten seconds of none).
  std::promise<void> quiet_seen;
  // More quiet spells may follow before the frame arrives, and a second set_value on the promise
  // would throw.
  bool told = false;
  std::thread producer([&sender, was_quiet = quiet_seen.get_future()] {
    was_quiet.wait_for(10s);
    sender.send(json::Value("late"));
    // The lambda holds the sender by reference, so it is moved into a local that dies with the
    // thread's work. Otherwise the test's variable would keep the stream open and io.run would not
    // return.
    FrameSender gone = std::move(sender);
  });
  auto seen = asio::co_spawn(io,
                             drain(channel, 20ms,
                                   [&] {
                                     if (!std::exchange(told, true)) quiet_seen.set_value();
                                   }),
                             asio::use_future);
  io.run();
  producer.join();
  const auto frames = seen.get();
  // The number of quiet spells depends on timing: at least one, then the frame.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front(), "(quiet)");
  EXPECT_EQ(frames.back(), R"("late")");

  auto other = FrameChannel::create(io.get_executor());
  auto other_sender = other->sender();
  other->close_receiver();
  // The sender still counts as open here, yet the push returns before it queues anything.
  other_sender.send(json::Value(1));
  EXPECT_EQ(other->pending(), 0u);
}

TEST(LoopbackHostTest, AcceptsOnlyLoopbackNamesAndTheBoundAddressWithTheBoundPort) {
  struct Case {
    std::string host;
    std::string bound;
    bool accepted;
  };
  // The port has to match as well as the name. A host without a port passes only where the bound
  // port is 80, and a port written with a leading zero is refused.
  const std::vector<Case> cases = {
      {"127.0.0.1:4817", "127.0.0.1:4817", true},
      {"localhost:4817", "127.0.0.1:4817", true},
      {"LocalHost:4817", "127.0.0.1:4817", true},
      {"[::1]:4817", "127.0.0.1:4817", true},
      {"127.0.0.1:4818", "127.0.0.1:4817", false},
      {"127.0.0.1", "127.0.0.1:4817", false},
      {"127.0.0.1", "127.0.0.1:80", true},
      {"evil.example:4817", "127.0.0.1:4817", false},
      {"127.0.0.1.evil:4817", "127.0.0.1:4817", false},
      {"[::1]", "127.0.0.1:4817", false},
      {"[::2]:4817", "127.0.0.1:4817", false},
      {"", "127.0.0.1:4817", false},
      {"localhost:04817", "127.0.0.1:4817", false},
      {"127.0.0.2:4817", "127.0.0.1:4817", false},
      // Another loopback address: the bound one is accepted with its port, as are the others.
      {"127.0.0.2:9000", "127.0.0.2:9000", true},
      {"127.0.0.1:9000", "127.0.0.2:9000", true},
      {"localhost:9000", "127.0.0.2:9000", true},
      {"127.0.0.2:4817", "127.0.0.2:9000", false},
      {"127.0.0.3:9000", "127.0.0.2:9000", false},
      {"127.0.0.2", "127.0.0.2:9000", false},
      {"[::1]:4817", "[::1]:4817", true},
      {"[::1]:4818", "[::1]:4817", false},
  };
  for (const auto& c : cases) {
    const auto bound = parse_ip_socket_address(c.bound);
    // Stops the test here, since the next line dereferences the parsed address.
    ASSERT_TRUE(bound) << c.bound;
    EXPECT_EQ(is_loopback_host(c.host, *bound), c.accepted) << c.host << " bound " << c.bound;
  }
}

}  // namespace
}  // namespace pelm::control_api
