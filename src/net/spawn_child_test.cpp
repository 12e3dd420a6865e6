#include "net/spawn_child.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/run_task.hpp"

namespace pelm::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What one child ended with.
std::string outcome(const std::exception_ptr& error, const std::string& value) {
  if (!error) return value;
  return fakes::is_operation_aborted(error) ? "aborted" : "other exception";
}

// Emits `cancel` after `turns` trips through the queue of `io`.
void emit_after(asio::io_context& io, asio::cancellation_signal& cancel, int turns) {
  asio::post(io, [&io, &cancel, turns] {
    if (turns == 0) {
      cancel.emit(asio::cancellation_type::terminal);
    } else {
      emit_after(io, cancel, turns - 1);
    }
  });
}

// A parent awaits two children (one with a value, one without). Nothing runs inline: the
// executor never blocks, so the children wait in the queue after the parent has launched them.
// The caller cancels the parent after 0, 1, 2... trips through the queue, which puts the
// cancellation before the parent runs, between its launch of the children and their start,
// and while they wait; or never.
TEST(SpawnChild, ACancellationEndsParentAndChildrenWhenEverItComes) {
  std::set<int> ran_counts;
  for (int turns = -1; turns < 8; ++turns) {  // -1: no cancellation
    asio::io_context io;
    const auto never = asio::require(io.get_executor(), asio::execution::blocking.never);
    const auto strand = asio::make_strand(never);
    int ran = 0;
    const auto pause = turns < 0 ? 1ms : 10s;
    auto with_value = [&]() -> asio::awaitable<int> {
      ++ran;
      asio::steady_timer wait(co_await asio::this_coro::executor, pause);
      co_await wait.async_wait(asio::use_awaitable);
      co_return 7;
    };
    auto without = [&]() -> asio::awaitable<void> {
      ++ran;
      asio::steady_timer wait(co_await asio::this_coro::executor, pause);
      co_await wait.async_wait(asio::use_awaitable);
    };
    auto parent = [&]() -> asio::awaitable<std::vector<std::string>> {
      auto [order, value_error, value, void_error] =
          co_await asio::experimental::make_parallel_group(spawn_child(strand, with_value()),
                                                           spawn_child(strand, without()))
              .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      (void)order;
      co_return std::vector<std::string>{outcome(value_error, std::to_string(value)),
                                         outcome(void_error, "done")};
    };

    asio::cancellation_signal cancel;
    std::optional<std::vector<std::string>> outcomes;
    spawn_child(never, parent())(asio::bind_cancellation_slot(
        cancel.slot(), [&](std::exception_ptr error, std::vector<std::string> result) {
          outcomes = error ? std::vector<std::string>{outcome(error, "")} : std::move(result);
        }));
    if (turns >= 0) emit_after(io, cancel, turns);
    io.run_for(5s);

    ASSERT_TRUE(outcomes) << turns;
    if (turns < 0) {
      EXPECT_EQ(*outcomes, (std::vector<std::string>{"7", "done"}));
    } else if (outcomes->size() == 1) {  // the parent itself had not run
      EXPECT_EQ(*outcomes, std::vector<std::string>{"aborted"}) << turns;
      EXPECT_EQ(ran, 0) << turns;
    } else {
      EXPECT_EQ(*outcomes, (std::vector<std::string>{"aborted", "aborted"})) << turns;
      ran_counts.insert(ran);
    }
  }
  // The cancellation came both before a child had run and while both waited.
  EXPECT_LT(*ran_counts.begin(), 2);
  EXPECT_TRUE(ran_counts.contains(2));
}

}  // namespace
}  // namespace pelm::net
