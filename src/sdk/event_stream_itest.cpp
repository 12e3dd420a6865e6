// Reading a streamed answer from a loopback server as its pieces arrive.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_http_server.hpp"
#include "fakes/run_task.hpp"
#include "net/http.hpp"
#include "sdk/event_stream.hpp"

namespace pelm::sdk {
namespace {

namespace asio = boost::asio;
using fakes::Piece;
using fakes::Reply;

// The framing defaults to chunked, with no announced length; a caller may change the returned
// reply before handing it to the server, as the broken-off case does.
Reply event_stream(std::vector<Piece> pieces) {
  Reply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.framing = fakes::Framing::chunked;
  reply.pieces = std::move(pieces);
  return reply;
}

// Runs one whole exchange on a fresh client and blocks until it is over. A client, transport or
// stream failure comes back as the result's error.
Result<json::Value> read(const fakes::FakeHttpServer& server, InvokeProgressSink sink) {
  // The closure is kept in a named local because the coroutine reaches its captures through the
  // closure object, which must live until run_task returns.
  auto task = [&]() -> asio::awaitable<Result<json::Value>> {
    auto client = net::Client::create({});
    if (!client) co_return fail(client.error());
    net::Request request("POST", server.url("/stream"));
    auto response = co_await client->send(std::move(request));
    if (!response) co_return fail(response.error());
    co_return co_await read_event_stream(*response, std::move(sink));
  };
  auto out = fakes::run_task(task());
  // An empty `out` means the task gave no result at all, which is kept apart from a failure the
  // task itself returned.
  return out ? std::move(*out) : fail("unfinished");
}

TEST(ReadEventStream, ReportsEachTokenBeforeTheRestArrives) {
  fakes::FakeHttpServer server;
  fakes::Gate after_first;
  // The second piece is held back until the first token has been reported; a character and
  // a separator are cut between pieces.
  server.on("POST", "/stream",
            event_stream(
                {{.bytes = "data: {\"token\":\"caf\xC3"},
                 {.bytes = "\xA9\"}\n"},
                 {.bytes = "\n"},
                 {.bytes = "data: {\"token\":\" ok\"}\n\ndata: [DONE]\n\n", .gate = after_first}}));
  std::vector<std::string> tokens;
  // Opening the gate from inside the sink releases the last piece. A reader that reported only
  // after the whole body would leave that piece held back.
  const auto answer = read(server, [&](const records::PelmInvokeProgress& report) {
    tokens.push_back(report.delta.value_or("<none>"));
    after_first.open();
  });
  ASSERT_TRUE(answer) << answer.error().diagnostic();
  EXPECT_EQ(tokens, (std::vector<std::string>{"caf\xC3\xA9", " ok"}));
  EXPECT_EQ(json::write(*answer),
            "{\"events\":[{\"token\":\"caf\xC3\xA9\"},{\"token\":\" ok\"}],\"object\":\"sse_"
            "result\",\"text\":\"caf\xC3\xA9 ok\"}");
}

TEST(ReadEventStream, AStreamThatBreaksOffFailsWithTheTransfersFailure) {
  fakes::FakeHttpServer server;
  Reply reply = event_stream({{.bytes = "data: {\"token\":\"a\"}\n\ndata: {\"tok"}});
  reply.framing = fakes::Framing::content_length;
  // The reply promises 500 bytes but closes after the 32 of its single piece, in the middle of the
  // second event.
  reply.announced_length = 500;
  reply.close_after = reply.pieces[0].bytes.size();
  server.on("POST", "/stream", reply);
  std::vector<std::string> tokens;
  const auto answer = read(
      server, [&](const records::PelmInvokeProgress& report) { tokens.push_back(*report.delta); });
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is(net::kTransferFailed)) << answer.error().diagnostic();
  // The event completed before the break has already been reported and stays reported; the half
  // event adds no token.
  EXPECT_EQ(tokens, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace pelm::sdk
