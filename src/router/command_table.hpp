#pragma once
// The command table: the service commands in the order they are compared, each with its
// traits (command_traits.hpp), how it reads its payload and the operation it calls (which
// checks the calling client's capability itself, on every road that reaches it). Names are compared
// exactly (bytes and length, case kept, no trimming); the first equal name wins.
//
// Thread safety: the table is constant data; arms keep no state between calls.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "json/json.hpp"
#include "router/command_traits.hpp"
#include "sdk/progress.hpp"
#include "service/handle.hpp"

namespace pelm::router {

// What one arm works with; everything lives as long as the dispatch.
struct CommandCall {
  // The dispatch's own copy: arms may move members out once they have read them.
  json::Value& payload;
  const service::DesktopServiceHandle& handle;
  const sdk::InvokeProgressSink& progress;
  // The key of a paid command's request in the host's record, when its road gives one.
  std::string_view paid_key = {};
};

// How an arm runs. A blocking arm (reads, then a synchronous operation: SQLite, files, or a
// large document) runs on the runtime's blocking pool; an awaited arm runs on the calling
// task and awaits its asynchronous operation there; a direct arm does no blocking work (it
// reads a flag or a constant, or writes a debug-console line as every road does) and runs on
// the calling task as a plain call, without crossing to the pool. Exactly one of the three is
// set.
//
// A command whose payload is mostly one large record may also have a text road, from the
// payload's text to the answer's compact text, which run_command_text tries first (on
// the blocking pool). It answers nothing whenever it cannot give the very bytes of the value
// road (a payload it does not read whole, or one that fails); the value road then runs, so
// every error comes from there.
struct CommandArm {
  Result<json::Value> (*blocking)(CommandCall& call) = nullptr;
  boost::asio::awaitable<Result<json::Value>> (*awaited)(CommandCall& call) = nullptr;
  Result<json::Value> (*direct)(CommandCall& call) = nullptr;
  std::optional<std::string> (*text)(std::string_view payload) = nullptr;
};

struct CommandRow {
  std::string_view name;
  CommandTraits traits;
  CommandArm arm;
};

// Every row, in comparison order.
std::span<const CommandRow> command_table();

// The row named exactly `command`, or null.
const CommandRow* find_command(std::string_view command);

}  // namespace pelm::router
