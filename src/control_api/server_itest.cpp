/*
 * Drives the control API server over real loopback sockets and checks what a client sees: status,
 * headers, bodies, framing, closings and timing. Most tests build a configuration and options,
 * start a TestServer, give its dispatcher a script for a command name, send requests and then
 * compare the reply with the dispatcher's counters and the recorded log lines. Parsed requests go
 * through `send` and `command`; where the exact bytes or the closing of the connection matter,
 * `exchange_raw` or a plain socket is used instead. Commands that must overlap are held by a gate:
 * a test waits until the dispatcher has counted them, makes its assertions, and opens the gate
 * before it collects the held replies. Time is either the server's settable clock (rate window,
 * key expiry) or short real limits set in the options.
 */
#include "control_api/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control_api/test_support.hpp"
#include "net/blocking.hpp"

namespace pelm::control_api {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The plain command of these tests: it runs without an idempotency key and does not count as a
// paid request, so a failure around it comes from the rule under test.
const std::string kDebugStatus = R"({"command":"debug.status","payload":{}})";

// A body that is not JSON comes back as marked text instead of failing here, so the caller's
// comparison fails and prints what the server really sent. Use it only on JSON error answers; the
// refusals for unreadable bodies are plain text.
std::string error_code_of(const Reply& reply) {
  const auto body = json::parse(reply.body);
  if (!body) return "(not json) " + reply.body;
  return body->at("error").at("code").get<std::string>();
}

// Reads the message beside the code, with the same marked text for a body that is not JSON.
std::string error_message_of(const Reply& reply) {
  const auto body = json::parse(reply.body);
  if (!body) return "(not json) " + reply.body;
  return body->at("error").at("message").get<std::string>();
}

Script failing_script(std::string text) {
  // The text is captured by value, but the coroutine reads it through the closure, so the stored
  // script has to outlive every run of it. The same holds for the other scripts below.
  return [text](records::DesktopIpcRequest,
                std::optional<StreamTarget>) -> asio::awaitable<Result<json::Value>> {
    co_return fail(text);
  };
}

Script gated_script(Gate gate) {
  // The closure keeps its own copy of the gate. Copies share one state: the tests open theirs and
  // the waiting scripts go on.
  return [gate](records::DesktopIpcRequest request,
                std::optional<StreamTarget>) -> asio::awaitable<Result<json::Value>> {
    co_await gate.wait();
    co_return json::Value{{"done", request.command}};
  };
}

// Sleeps far past every limit unless cancelled.
Script hanging_script() {
  // The timer wait is the only place where this script can be cancelled. Cancelling makes the wait
  // throw, so the last line is reached only if nobody stops the command for an hour.
  return [](records::DesktopIpcRequest,
            std::optional<StreamTarget>) -> asio::awaitable<Result<json::Value>> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return json::Value("too late");
  };
}

// Answers {"held": true} after `hold`.
Script held_script(std::chrono::milliseconds hold) {
  // The hold is counted from the moment the script runs, not from the sending of the request, so a
  // client measures at least `hold`.
  return [hold](records::DesktopIpcRequest,
                std::optional<StreamTarget>) -> asio::awaitable<Result<json::Value>> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(hold);
    co_await timer.async_wait(asio::use_awaitable);
    co_return json::Value{{"held", true}};
  };
}

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  // The condition is tried at least once, and again after each 2 ms sleep, so one that sends a
  // request sends it repeatedly. The limit is looked at only between tries: a slow condition can
  // overrun it.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The HTTP layer

TEST(ControlApiServerTest, HealthAnswersGetAndHeadWithoutAToken) {
  // The whole body is compared as text, so a renamed field or another key order fails here too.
  TestServer server;
  Call get{.method = "GET", .target = "/v1/health", .with_token = false};
  const auto reply = send(server.port(), get);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body,
            R"({"apiVersion":"pelm.control-api.v1","authentication":"bearer","status":"ok",)"
            R"("transport":"loopback-http"})");
  // HEAD must announce the length that GET would send while sending no body; the length is
  // therefore compared with the body of the GET reply.
  Call head = get;
  head.method = "HEAD";
  const auto head_reply = send(server.port(), head);
  EXPECT_EQ(head_reply.status, 200);
  EXPECT_EQ(head_reply.body, "");
  EXPECT_EQ(head_reply.header("content-length"), std::to_string(reply.body.size()));
}

TEST(ControlApiServerTest, UnknownPathsAndWrongMethodsAreRefusedByTheHttpLayer) {
  TestServer server;
  struct Case {
    std::string method, target;
    int status;
    std::string allow;
  };
  // A known path with a wrong method gives 405 and lists what is allowed; a path that matches no
  // route gives 404 without Allow. An empty asset id, an id with a second segment and a trailing
  // slash after `health` all count as unknown paths. OPTIONS is an ordinary wrong method here, as
  // no cross-origin policy answers it.
  const std::vector<Case> cases = {
      {"POST", "/v1/health", 405, "GET,HEAD"},
      {"GET", "/v1/control/command", 405, "POST"},
      {"DELETE", "/v1/assets/x", 405, "GET,HEAD"},
      {"OPTIONS", "/v1/control/stream", 405, "POST"},
      {"GET", "/v1/nothing", 404, ""},
      {"GET", "/v1/assets/", 404, ""},
      {"GET", "/v1/assets/a/b", 404, ""},
      {"GET", "/v1/health/", 404, ""},
  };
  for (const auto& c : cases) {
    const auto reply = send(server.port(), Call{.method = c.method, .target = c.target});
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.header("allow"), c.allow) << c.method << " " << c.target;
    // These refusals carry no JSON error object, unlike those of the command route.
    EXPECT_EQ(reply.body, "") << c.method << " " << c.target;
  }
}

TEST(ControlApiServerTest, RefusesHostsThatAreNotLoopbackOnEveryRoute) {
  TestServer server;
  for (const std::string target : {"/v1/health", "/v1/control/command", "/v1/assets/a"}) {
    // Three ways to be wrong: a foreign name without a port, a foreign name with the server's real
    // port, and the right address with another port. The second shows that a matching port alone
    // is not enough, the third that the address alone is not.
    for (const std::string& host :
         {std::string("evil.example"), "attacker.test:" + std::to_string(server.port()),
          std::string("127.0.0.1:1")}) {
      // The method follows the route so that the Host header is the only thing wrong with the
      // request; otherwise a 405 could hide the check.
      Call call{.method = target == "/v1/control/command" ? "POST" : "GET",
                .target = target,
                .headers = {{"Host", host}},
                .body = kDebugStatus};
      const auto reply = send(server.port(), call);
      EXPECT_EQ(reply.status, 403) << target << " " << host;
      EXPECT_EQ(error_code_of(reply), "host_not_allowed");
    }
  }
  EXPECT_EQ(server.dispatcher.calls(), 0);
  // The counterpart: the name `localhost` with the actual port passes, so the 403 answers above
  // come from the host values and not from sending a Host header of one's own.
  const auto local = send(
      server.port(), Call{.method = "GET",
                          .target = "/v1/health",
                          .headers = {{"Host", "localhost:" + std::to_string(server.port())}}});
  EXPECT_EQ(local.status, 200);
}

TEST(ControlApiServerTest, BodyRejectionsComeBeforeTheTokenCheck) {
  ControlApiConfig config = enabled_config();
  // Small enough that the 5000-byte case passes the limit, while the other bodies stay far below
  // it.
  config.max_body_bytes = 4096;
  TestServer server(config);
  struct Case {
    std::string name;
    Call call;
    int status;
  };
  // No case carries the token, yet none expects 401: that is what proves the order. 413 is for
  // size, 415 for the content type, 400 for bytes that are not JSON (a lone 0xff is not UTF-8
  // either), and 422 for valid JSON that is not a command, such as a bare string or a number as
  // the command.
  const std::vector<Case> cases = {
      {"oversized", Call{.body = std::string(5000, ' '), .with_token = false}, 413},
      {"not json type", Call{.body = kDebugStatus, .with_token = false, .json_type = false}, 415},
      {"malformed", Call{.body = R"({"command":)", .with_token = false}, 400},
      {"invalid utf-8", Call{.body = "{\"command\":\"a\xff\"}", .with_token = false}, 400},
      {"command missing", Call{.body = R"({"payload":{}})", .with_token = false}, 422},
      {"command not text", Call{.body = R"({"command":5})", .with_token = false}, 422},
      {"not an object", Call{.body = R"("debug.status")", .with_token = false}, 422},
  };
  for (const auto& c : cases) {
    const auto reply = send(server.port(), c.call);
    EXPECT_EQ(reply.status, c.status) << c.name;
    // These answers are plain text, so the JSON helpers above cannot be used on them.
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.name;
  }
  EXPECT_EQ(server.dispatcher.calls(), 0);
}

TEST(ControlApiServerTest, AnAnnouncedOversizedBodyIsRefusedBeforeItIsSent) {
  ControlApiConfig config = enabled_config();
  // The header below announces 100000000 bytes against this limit of 4096, so the length alone
  // decides.
  config.max_body_bytes = 4096;
  TestServer server(config);
  // Only the header goes out; the answer must come without the body.
  const auto answer = exchange_raw(
      server.port(), "POST /v1/control/command HTTP/1.1\r\nHost: " + server.host() +
                         "\r\nContent-Type: application/json\r\nContent-Length: 100000000\r\n\r\n");
  EXPECT_EQ(raw_status(answer), 413);
}

TEST(ControlApiServerTest, AServerBoundToAnotherLoopbackAddressAcceptsItAsHost) {
  ControlApiConfig config = enabled_config();
  // Port 0 lets the system choose a free port; the tests read the actual one from the server.
  config.bind = *parse_ip_socket_address("127.0.0.2:0");
  TestServer server(config);
  // A port of 0 here means that the server did not start, and the Host values built below would be
  // meaningless.
  ASSERT_NE(server.port(), 0);
  const auto port = std::to_string(server.port());
  struct Case {
    std::string host;
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.2:" + port, 200}, {"localhost:" + port, 200}, {"127.0.0.1:" + port, 200},
      {"127.0.0.3:" + port, 403}, {"127.0.0.2:1", 403},
  };
  for (const auto& c : cases) {
    const auto reply = send(server.port(), Call{.method = "GET",
                                                .target = "/v1/health",
                                                .headers = {{"Host", c.host}},
                                                .address = "127.0.0.2"});
    EXPECT_EQ(reply.status, c.status) << c.host;
  }
  // The same Host value must also pass on the command route, which goes through the token check
  // and the dispatcher.
  Call call{.headers = {{"Host", "127.0.0.2:" + port}}, .body = kDebugStatus};
  call.address = "127.0.0.2";
  EXPECT_EQ(send(server.port(), call).status, 200);
}

// ---------------------------------------------------------------------------------------------
// Framing and bounds

// The number of answers in a raw exchange.
std::size_t answers_in(const std::string& raw) {
  // Counts status lines, searching on from one byte past the last match. An interim 100 answer
  // would count as well, and so would a body that holds this text.
  std::size_t count = 0;
  for (auto at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1))
    ++count;
  return count;
}

TEST(ControlApiFramingTest, AnUnknownTransferCodingOrASecondHostIsRefusedAndCloses) {
  TestServer server;
  const std::string host = "Host: " + server.host() + "\r\n";
  // The header carries a valid token and content type, so a 400 can only come from the framing
  // fields added to it.
  const std::string head = "POST /v1/control/command HTTP/1.1\r\n" + host +
                           "Authorization: Bearer " + kToken +
                           "\r\nContent-Type: application/json\r\n";
  // What follows the header: the body, were it read as one, or else a second request.
  const std::string next = "GET /v1/health HTTP/1.1\r\n" + host + "\r\n";
  // Codings other than exactly `chunked` are refused, also when chunked is the last of a list or
  // comes in a second field. The cases with a length of 0 are the telling ones: a server that
  // believed the length would see an empty body and take the bytes behind it for the next request.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gzip", "Transfer-Encoding: gzip\r\n"},
      {"xchunked", "Transfer-Encoding: xchunked\r\n"},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n"},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n"},
      {"two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
      {"gzip with a length", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n"},
      {"second host", "Host: 127.0.0.1:1\r\nContent-Length: 0\r\n"},
  };
  for (const auto& [name, fields] : cases) {
    // A complete second request follows the refused header. One answer in the exchange proves that
    // the server did not go on parsing after a header whose body length it could not trust; the
    // connection has to close because the end of that message is unknown.
    const auto raw = exchange_raw(server.port(), head + fields + "\r\n" + next, 3s);
    EXPECT_EQ(raw_status(raw), 400) << name;
    EXPECT_EQ(answers_in(raw), 1u) << name << "\n" << raw;
    EXPECT_NE(raw.find("Connection: close"), std::string::npos) << name;
  }
  EXPECT_EQ(server.dispatcher.calls(), 0);
  // Exactly chunked (in any case) is read, and the connection goes on.
  char size[16];
  // Chunk sizes are written in hexadecimal: the body is 39 bytes long, so the line reads `27`.
  std::snprintf(size, sizeof size, "%zx\r\n", kDebugStatus.size());
  const auto raw = exchange_raw(server.port(),
                                head + "Transfer-Encoding: Chunked\r\n\r\n" + size + kDebugStatus +
                                    "\r\n0\r\n\r\n" + "GET /v1/health HTTP/1.1\r\n" + host +
                                    "Connection: close\r\n\r\n",
                                3s);
  EXPECT_EQ(raw_status(raw), 200);
  // Two answers: the command's and that of the health request behind the last chunk. The second
  // shows that the chunked body was consumed exactly to its end.
  EXPECT_EQ(answers_in(raw), 2u) << raw;
}

TEST(ControlApiFramingTest, ALargeBodyIsReadOnlyOnceItsHeaderHasPassedTheChecks) {
  ControlApiConfig config = enabled_config();  // 1 MiB body limit
  ServerOptions options;
  // Should a check wait for the body after all, the connection ends after a second and the status
  // comparison fails, instead of the test waiting for the default minute.
  options.body_timeout = 1s;  // a body waited for ends the exchange without an answer
  TestServer server(config, options);
  const std::string host = "Host: " + server.host() + "\r\n";
  // This and the following pieces are complete header lines, so a case is made by joining them in
  // any order.
  const std::string json = "Content-Type: application/json\r\n";
  const std::string large = "Content-Length: 200000\r\n";  // more than one read
  const std::string token = "Authorization: Bearer " + kToken + "\r\n";
  struct Case {
    std::string name, fields;
    int status;
  };
  // Only the header is sent: each answer comes without the body.
  const std::vector<Case> cases = {
      {"over the limit first", "Content-Type: text/plain\r\nContent-Length: 2000000\r\n", 413},
      {"content type next", "Host: evil.example\r\nContent-Type: text/plain\r\n" + large, 415},
      {"then the host", "Host: evil.example\r\n" + json + large, 403},
      {"then the token", host + json + large, 401},
      {"a wrong token", host + json + large + "Authorization: Bearer wrong\r\n", 401},
      {"chunked, no token", host + json + "Transfer-Encoding: chunked\r\n", 401},
      {"a wrong method", host + json + large + token, 405},
  };
  for (const auto& c : cases) {
    // The target depends on the name of the case: renaming "a wrong method" would send it to the
    // command route, where its valid header leaves the server waiting for the body.
    const auto target = c.name == "a wrong method" ? "/v1/health" : "/v1/control/command";
    const auto raw = exchange_raw(
        server.port(), std::string("POST ") + target + " HTTP/1.1\r\n" + c.fields + "\r\n", 5s);
    EXPECT_EQ(raw_status(raw), c.status) << c.name << "\n" << raw;
    // The announced body was not read. On a connection kept open its bytes would be taken for the
    // next request, so the server has to close.
    EXPECT_NE(raw.find("Connection: close"), std::string::npos) << c.name;
  }
  // A body that fits one read keeps the order of the checks: the body is read first.
  const auto small = exchange_raw(server.port(),
                                  "POST /v1/control/command HTTP/1.1\r\n" + host + json +
                                      "Content-Length: 11\r\n\r\n{\"command\":",
                                  5s);
  EXPECT_EQ(raw_status(small), 400);
  // The token holder's large body is read and run.
  std::string payload(200'000 - 40, 'x');
  const auto body = R"({"command":"debug.status","payload":")" + payload + "\"}";
  EXPECT_EQ(command(server.port(), body).status, 200);
  // One call in total: none of the refused headers reached the dispatcher.
  EXPECT_EQ(server.dispatcher.calls(), 1);
}

// Reads what the socket receives within `limit` (at most one read); "" on nothing, "<closed>"
// when the peer closed.
std::string read_within(asio::io_context& io, tcp::socket& socket,
                        std::chrono::milliseconds limit) {
  std::string received;
  // Set for an error other than the cancellation made below, so that running out of time is not
  // mistaken for the peer's closing.
  bool closed = false;
  char chunk[4096];
  socket.async_read_some(asio::buffer(chunk),
                         [&](const boost::system::error_code& error, std::size_t n) {
                           received.assign(chunk, n);
                           closed = error && error != asio::error::operation_aborted;
                         });
  // A context that ran out of work stays stopped; without the restart a second call on the same
  // context would return at once and report nothing.
  io.restart();
  io.run_for(limit);
  // Not stopped means that the read is still pending. It is cancelled and the context run once
  // more, so that the handler has finished before `chunk` and `received`, which it refers to, go
  // out of scope.
  if (!io.stopped()) {
    socket.cancel();
    io.restart();
    io.run();
  }
  // A reset counts as closed just as an orderly end does. Data received is returned as it is, and
  // the closing shows only in the next call.
  return closed && received.empty() ? "<closed>" : received;
}

TEST(ControlApiServerTest, ItsListeningAndAcceptedSocketsAreNotInheritedByLaterPrograms) {
  TestServer server;
  asio::io_context io;
  tcp::socket client(io);
  // This connection stays open during the scan, so that the server holds an accepted socket to be
  // found.
  client.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  // A full round trip on a later connection: once it is answered, the accept loop has got past the
  // earlier client, whose connection was queued before it.
  EXPECT_EQ(send(server.port(), Call{.method = "GET", .target = "/v1/health"}).status, 200);
  // The server's own sockets: those of its port on this side, the client's own left out.
  int found = 0;
  // The server runs in this process, so its sockets stand among the process's own descriptors.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t size = sizeof local;
    // An accepted socket has the listener's port as its local port, while a client's end has a
    // port of its own; comparing the local port therefore keeps the server's sides. Descriptors
    // that are no sockets, the directory being read among them, fail `getsockname` and are
    // skipped.
    if (fd == client.native_handle() ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != server.port()) {
      continue;
    }
    ++found;
    // Without this flag, a program started by the process would inherit the listener and keep its
    // port occupied after the server has gone.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "socket " << fd;
  }
  EXPECT_GE(found, 2);  // the listener and the client's connection
}

TEST(ControlApiFramingTest, AnExpectedContinueIsAnsweredOnceTheHeaderPasses) {
  TestServer server;
  asio::io_context io;
  // A little over 100000 bytes, too large to count as a body that comes with its header; this is
  // the kind for which the checks run before the body is read.
  const std::string body =
      R"({"command":"debug.status","payload":")" + std::string(100'000, 'x') + "\"}";
  // Builds the same header with or without the authorization line, so that the token is the only
  // difference between the two clients.
  const auto header = [&](const std::string& auth) {
    return "POST /v1/control/command HTTP/1.1\r\nHost: " + server.host() + "\r\n" + auth +
           "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n";
  };
  tcp::socket holder(io);
  holder.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  asio::write(holder, asio::buffer(header("Authorization: Bearer " + kToken + "\r\n")));
  // The client holds its body back until this interim answer. The comparison is exact, so a final
  // answer sent too early would fail here.
  EXPECT_EQ(read_within(io, holder, 3s), "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(holder, asio::buffer(body));
  EXPECT_EQ(raw_status(read_within(io, holder, 5s)), 200);

  // A header that fails its checks gets its final answer, without 100.
  tcp::socket stranger(io);
  stranger.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  asio::write(stranger, asio::buffer(header("")));
  // The status is taken from the first bytes received, so a 100 sent before the 401 would be
  // noticed.
  EXPECT_EQ(raw_status(read_within(io, stranger, 3s)), 401);
}

TEST(ControlApiBoundsTest, PastTheConnectionCapTheLongestWaitingConnectionIsClosed) {
  ServerOptions options;
  // Four half-sent requests fill the server completely; the next connection must force a choice.
  options.max_connections = 4;
  TestServer server(enabled_config(), options);
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 4; ++i) {
    idle.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), server.port()});
    asio::write(idle.back(), asio::buffer("GET /v1/health HTTP/1.1\r\n"));  // a header begun
    // The pause sets the starting times apart, so that "the longest ago" has one clear answer.
    std::this_thread::sleep_for(20ms);
  }
  tcp::socket fifth(io);
  fifth.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  // The fifth connection takes the place of the first one, whose request began earliest.
  EXPECT_EQ(read_within(io, idle[0], 3s), "<closed>");
  // The remaining three must still be open and silent: making room costs one connection, not
  // several. The short wait suffices because a closing would already have happened with the one
  // above.
  for (int i = 1; i < 4; ++i)
    EXPECT_EQ(read_within(io, idle[i], 100ms), "") << i;
  // A token holder gets in (closing the next oldest) and is answered.
  EXPECT_EQ(command(server.port(), kDebugStatus).status, 200);
  // The open ones before the command were 1, 2, 3 and the fifth. Its connection had to close the
  // oldest of these, which is number 1.
  EXPECT_EQ(read_within(io, idle[1], 3s), "<closed>");
}

TEST(ControlApiBoundsTest, TokenHoldersAreNotClosedToMakeRoomAndPastTheirPlacesGet429) {
  ServerOptions options;
  // Seven eighths of 4 is 3.5, rounded down to three places.
  options.max_connections = 4;  // three places for token holders, one for newcomers
  TestServer server(enabled_config(), options);
  Gate gate;
  server.dispatcher.on("agents.invoke", gated_script(gate));
  // The same paid-free command for both routes, so that only the route differs between the
  // answers.
  const auto invoke = [&](const std::string& route) {
    Call call;
    call.target = route;
    call.body = R"({"command":"agents.invoke","payload":{}})";
    return send(server.port(), call);
  };
  std::vector<std::future<Reply>> running;
  for (const auto* route : {"/v1/control/command", "/v1/control/command", "/v1/control/stream"}) {
    // A held command does not answer until the gate opens, so each request needs a thread of its
    // own. The policy is named because the default one may put off the call until `get`.
    running.push_back(std::async(std::launch::async, invoke, route));
  }
  // Only when all three have reached the dispatcher are the token holders' places known to be
  // taken; an earlier probe might still find one.
  ASSERT_TRUE(eventually([&] { return server.dispatcher.calls() == 3; }));
  // Newcomers without the token still get in, one after another.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(send(server.port(), Call{.method = "GET", .target = "/v1/health"}).status, 200);
  // A fourth token holder finds no place: its command is answered as past the limit, on
  // either route, and the running ones go on.
  for (const auto* route : {"/v1/control/command", "/v1/control/stream"}) {
    // The refusal on the stream route is an ordinary JSON answer too: it comes before any event
    // stream has begun.
    const auto refused = invoke(route);
    EXPECT_EQ(refused.status, 429) << route;
    EXPECT_EQ(error_code_of(refused), "concurrency_limit") << route;
  }
  // Still the three held commands; the refused ones did not get as far as the dispatcher.
  EXPECT_EQ(server.dispatcher.calls(), 3);
  // Has to come before the replies are collected, since `get` waits for an answer that the scripts
  // give only after the gate opens.
  gate.open();
  for (auto& reply : running)
    EXPECT_EQ(reply.get().status, 200);
  // Polled, because the places come free when the server has dealt with the closed connections,
  // which may be shortly after the clients have their answers.
  EXPECT_TRUE(eventually([&] { return command(server.port(), kDebugStatus).status == 200; }));
}

TEST(ControlApiBoundsTest, TheBodiesBeingReadShareOneBudget) {
  ControlApiConfig config = enabled_config();
  // Also the size of the shared budget in this test, as the option below is raised to it.
  config.max_body_bytes = 100'000;
  ServerOptions options;
  options.body_bytes_in_flight = 0;  // raised to the body limit: one largest body at a time
  TestServer server(config, options);
  // The text around the payload is 39 bytes long, so the result is one byte shorter than asked:
  // 99999 bytes for 100000, within the body limit.
  const auto body_of = [](std::size_t size) {
    return R"({"command":"debug.status","payload":")" + std::string(size - 40, 'x') + "\"}";
  };
  const auto first = body_of(100'000);
  asio::io_context io;
  std::optional<tcp::socket> slow;
  // A token holder's body that has begun to come and stops (reopened should a probe below have
  // held the budget when its header arrived).
  const auto begin_slow_body = [&] {
    // Replacing the socket closes the previous one, which ends whatever was left of an earlier
    // attempt.
    slow.emplace(io).connect({asio::ip::make_address("127.0.0.1"), server.port()});
    asio::write(*slow,
                asio::buffer("POST /v1/control/command HTTP/1.1\r\nHost: " + server.host() +
                             "\r\nAuthorization: Bearer " + kToken +
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(first.size()) + "\r\n\r\n" + first.substr(0, 1000)));
  };
  begin_slow_body();
  // While that body is still coming, another one finds no room: a token holder's command is
  // past a limit, anything else is asked to come back.
  Reply busy;
  // The health route needs no body and no token, yet a body sent to it is read and draws on the
  // same budget.
  Call tokenless{.method = "GET", .target = "/v1/health", .body = body_of(70'000)};
  tokenless.with_token = false;
  Reply come_back;
  // The slow body has reserved 99999 of 100000 bytes, so 69999 more cannot fit. Both probes must
  // be refused in the same round; a round in which the slow header has not arrived yet simply
  // counts as a miss.
  ASSERT_TRUE(eventually([&] {
    std::this_thread::sleep_for(20ms);
    busy = command(server.port(), body_of(70'000));
    come_back = send(server.port(), tokenless);
    if (busy.status == 429 && come_back.status == 503) return true;
    // Silence means that the server is still waiting for the rest of the body. Anything else means
    // that the slow request was itself refused or closed, perhaps because a probe held the budget
    // at that moment, and it is started again.
    if (read_within(io, *slow, 1ms) != "") begin_slow_body();
    return false;
  }));
  EXPECT_EQ(error_code_of(busy), "concurrency_limit");
  // A request without the token gets 503 with a delay in seconds, in plain text; the token holder
  // gets the JSON error of a concurrency limit instead.
  EXPECT_EQ(come_back.header("retry-after"), "1");
  EXPECT_EQ(come_back.header("content-type"), "text/plain; charset=utf-8");
  // Sends the remaining 98999 bytes. The 200 shows that the refusals around it did not disturb the
  // body already admitted.
  asio::write(*slow, asio::buffer(first.substr(1000)));
  EXPECT_EQ(raw_status(read_within(io, *slow, 5s)), 200);
  // The finished body has given its bytes back, so the size refused before is now read.
  EXPECT_EQ(command(server.port(), body_of(70'000)).status, 200);
}

// ---------------------------------------------------------------------------------------------
// The command route

TEST(ControlApiCommandTest, AnswersTheBareResultOfTheRouter) {
  TestServer server;
  // The dispatcher's default script echoes the command and its payload. The keys go out as b, a
  // and come back as a, b, and nothing is wrapped around the router's value.
  const auto reply =
      command(server.port(), R"({"command":"debug.status","payload":{"b":1,"a":2}})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, R"({"command":"debug.status","payload":{"a":2,"b":1}})");
  // The array form, and a payload left out (null).
  EXPECT_EQ(command(server.port(), R"(["projects.list",[1]])").body,
            R"({"command":"projects.list","payload":[1]})");
  EXPECT_EQ(command(server.port(), R"({"command":"projects.list"})").body,
            R"({"command":"projects.list","payload":null})");
  const auto lines = server.log_lines();
  ASSERT_FALSE(lines.empty());
  // A successful command writes one line with its name; the payload does not appear in it.
  EXPECT_EQ(lines.front(), "BE-HTTP POST /v1/control/command cmd=debug.status -> OK");
}

TEST(ControlApiCommandTest, EachRefusalHasItsStatusCodeAndMessage) {
  ControlApiConfig config = enabled_config();
  // Two scopes only, so that a command of the open set can still be refused for its scope:
  // `projects.get` asks for SceneRead.
  config.scopes = {ControlApiScope::PelmRead, ControlApiScope::PelmInvoke};
  TestServer server(config);
  // The router's error contains the token itself; the answer must carry the redaction mark in its
  // place.
  server.dispatcher.on("storage.getSummary", failing_script("disk on fire near " + kToken));
  struct Case {
    std::string name;
    Call call;
    int status;
    std::string code, message;
  };
  // Each case has a single fault. The scheme word is compared with its case, and exactly one blank
  // separates it from the token. The key of 7 characters is one short of the minimum of 8. An
  // error from the router is a 502, while the refusals of the API itself are in the 400 range.
  const std::vector<Case> cases = {
      {"no token", Call{.body = kDebugStatus, .with_token = false}, 401, "authentication_required",
       "control_api_bearer_token_invalid"},
      {"lower-case bearer",
       Call{.headers = {{"Authorization", "bearer " + kToken}}, .body = kDebugStatus}, 401,
       "authentication_required", "control_api_bearer_token_invalid"},
      {"two blanks",
       Call{.headers = {{"Authorization", "Bearer  " + kToken}}, .body = kDebugStatus}, 401,
       "authentication_required", "control_api_bearer_token_invalid"},
      {"not open", Call{.body = R"({"command":"http.fetchHtml","payload":{}})"}, 403,
       "command_denied", "control_api_command_not_allowed:http.fetchHtml"},
      {"login", Call{.body = R"({"command":"pelm.session.login","payload":{}})"}, 403,
       "command_denied", "control_api_command_not_allowed:pelm.session.login"},
      {"scope", Call{.body = R"({"command":"projects.get","payload":{}})"}, 403, "command_denied",
       "control_api_scope_denied:SceneRead"},
      {"router error", Call{.body = R"({"command":"storage.getSummary","payload":{}})"}, 502,
       "backend_error", "disk on fire near <redacted>"},
      {"paid without key", Call{.body = R"({"command":"pelm.test.invoke","payload":{}})"}, 400,
       "idempotency_key_required", "control_api_idempotency_key_8_to_128_safe_characters_required"},
      {"paid with a 7-character key",
       Call{.headers = {{"idempotency-key", "abcdefg"}},
            .body = R"({"command":"pelm.test.invoke","payload":{}})"},
       400, "idempotency_key_required",
       "control_api_idempotency_key_8_to_128_safe_characters_required"},
  };
  for (const auto& c : cases) {
    const auto reply = send(server.port(), c.call);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(error_code_of(reply), c.code) << c.name;
    EXPECT_EQ(error_message_of(reply), c.message) << c.name;
  }
  EXPECT_EQ(server.dispatcher.calls(), 1);  // the router error alone reached the router
  EXPECT_TRUE(server.log_lines().empty());  // failures write no line
}

TEST(ControlApiCommandTest, ACommandAnsweredAtOnceEndsAsAnAwaitedOneDoes) {
  ControlApiConfig config = enabled_config();
  // A single permit, so that the last part can show that a directly answered command needs it too.
  config.max_concurrency = 1;
  ServerOptions options;
  // Covers the three outcomes: a value, an error and "not mine". The payload is moved out only in
  // the branch that answers; after `nullopt` the same request goes on to the dispatcher, which
  // still needs it whole.
  options.direct = [](records::DesktopIpcRequest& request) -> std::optional<Result<json::Value>> {
    if (request.command == "debug.status")
      return json::Value{{"direct", std::move(request.payload)}};
    if (request.command == "storage.getSummary") return fail("disk on fire near " + kToken);
    return std::nullopt;
  };
  TestServer server(config, options);
  Gate gate;
  server.dispatcher.on("agents.invoke", gated_script(gate));
  struct Case {
    std::string body;
    int status;
    std::string answer;  // the whole body of a 200, the error's message otherwise
  };
  const std::vector<Case> cases = {
      {R"({"command":"debug.status","payload":{"b":1,"a":2}})", 200, R"({"direct":{"a":2,"b":1}})"},
      {R"({"command":"storage.getSummary","payload":{}})", 502, "disk on fire near <redacted>"},
      {R"({"command":"projects.list","payload":{}})", 200,
       R"({"command":"projects.list","payload":{}})"},
  };
  // Redaction and key order must not depend on which path gave the answer, so the direct and the
  // dispatched commands are held to the same expectations.
  for (const auto& c : cases) {
    const auto reply = command(server.port(), c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(c.status == 200 ? reply.body : error_message_of(reply), c.answer) << c.body;
  }
  EXPECT_EQ(server.dispatcher.calls(), 1);  // projects.list alone was awaited
  // The two successes, one from each path. The 502 between them leaves no line.
  EXPECT_EQ(server.log_lines(),
            (std::vector<std::string>{"BE-HTTP POST /v1/control/command cmd=debug.status -> OK",
                                      "BE-HTTP POST /v1/control/command cmd=projects.list -> OK"}));

  // It needs a permit as any command does.
  auto held = std::async(std::launch::async, [&] {
    return command(server.port(), R"({"command":"agents.invoke","payload":{}})");
  });
  // The second call is `agents.invoke`, after `projects.list`; from here on the only permit is
  // taken.
  ASSERT_TRUE(eventually([&] { return server.dispatcher.calls() == 2; }));
  // `debug.status` would be answered without any waiting, and is refused all the same: the permit
  // comes before the direct path.
  const auto refused = command(server.port(), kDebugStatus);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(error_code_of(refused), "concurrency_limit");
  gate.open();
  EXPECT_EQ(held.get().status, 200);
  // Expected at the first try: the permit of a command that has ended must be back by the time its
  // client has read the answer.
  EXPECT_EQ(command(server.port(), kDebugStatus).status, 200);
}

TEST(ControlApiFramingTest, RequestsSentTogetherAreAnsweredInTurn) {
  // Bodies that came with their header, and the next request behind them in the same bytes.
  TestServer server;
  std::string bytes;
  // Only the last request asks to close, which ends the exchange without waiting for a limit; an
  // earlier close would cut off the requests behind it.
  for (const std::string name : {"debug.status", "projects.list", "assets.list"}) {
    const auto body = R"({"command":")" + name + R"(","payload":{}})";
    bytes += "POST /v1/control/command HTTP/1.1\r\nHost: " + server.host() +
             "\r\nAuthorization: Bearer " + kToken + "\r\nContent-Type: application/json\r\n" +
             (name == "assets.list" ? "Connection: close\r\n" : "") +
             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  const auto answer = exchange_raw(server.port(), bytes);
  std::vector<std::string> answered;
  // The searched text is 12 characters long, so the name begins at `at + 12` and runs to the next
  // quote. Collecting the names in order of appearance shows both that nothing was lost and that
  // no answer overtook another.
  for (auto at = answer.find(R"({"command":")"); at != std::string::npos;
       at = answer.find(R"({"command":")", at + 1)) {
    answered.push_back(answer.substr(at + 12, answer.find('"', at + 12) - at - 12));
  }
  EXPECT_EQ(answered, (std::vector<std::string>{"debug.status", "projects.list", "assets.list"}))
      << answer;
}

TEST(ControlApiCommandTest, FrontendLogWritesNoCommandLine) {
  TestServer server;
  EXPECT_EQ(command(server.port(), R"({"command":"debug.frontendLog","payload":{}})").status, 200);
  // The exemption is for the line of a successful command. On the stream route a failure of the
  // same command is logged, as a later test shows.
  EXPECT_TRUE(server.log_lines().empty());
}

TEST(ControlApiCommandTest, PaidRequestsCountInTheWindowEvenWhenRefusedLater) {
  ControlApiConfig config = enabled_config();
  // Two requests fill the window, so the third shows whether the refused ones were counted.
  config.invokes_per_minute = 2;
  TestServer server(config);
  const std::string paid = R"({"command":"inference.submit","payload":{}})";
  // A key that is too short and no key at all: both get 400, yet both use up the window. The third
  // has a good key and would run, but finds 2 of 2 used.
  EXPECT_EQ(command(server.port(), paid, {{"idempotency-key", "bad"}}).status, 400);
  EXPECT_EQ(command(server.port(), paid).status, 400);
  const auto third = command(server.port(), paid, {{"idempotency-key", "good-key-1"}});
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(error_code_of(third), "invoke_rate_limit");
  EXPECT_EQ(error_message_of(third), "control_api_paid_invoke_rate_limit");
  // Non-paid commands do not count.
  EXPECT_EQ(command(server.port(), kDebugStatus).status, 200);
  // Moves the server's settable clock by a whole window instead of waiting a minute; the earlier
  // requests then no longer count.
  server.clock.advance(60s);
  EXPECT_EQ(command(server.port(), paid, {{"idempotency-key", "good-key-1"}}).status, 200);
}

TEST(ControlApiCommandTest, ARepeatedKeyReplaysConflictsAndExpires) {
  TestServer server;
  // The first two bodies hold the same values in different key order and must count as the same
  // payload; the third lacks a field and must not.
  const std::string paid = R"({"command":"pelm.test.invoke","payload":{"a":1,"b":2}})";
  const std::string reordered = R"({"command":"pelm.test.invoke","payload":{"b":2,"a":1}})";
  const std::string changed = R"({"command":"pelm.test.invoke","payload":{"a":1}})";
  // Blanks around the key are not part of it: the replay below uses the bare form and finds this
  // entry.
  const auto first = command(server.port(), paid, {{"idempotency-key", "  run-0001  "}});
  EXPECT_EQ(first.status, 200);
  const auto replay = command(server.port(), reordered, {{"idempotency-key", "run-0001"}});
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body, first.body);
  // The second answer came from the stored result; the dispatcher saw the command once.
  EXPECT_EQ(server.dispatcher.calls(), 1);
  EXPECT_EQ(server.log_lines().size(), 1u);  // the replay writes no line

  // The same key with another payload is refused rather than answered with the result of the
  // first, which the client did not ask for.
  const auto conflict = command(server.port(), changed, {{"idempotency-key", "run-0001"}});
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(error_code_of(conflict), "idempotency_conflict");
  EXPECT_EQ(error_message_of(conflict),
            "control_api_idempotency_key_reused_with_different_payload");

  // After an hour the entry has expired, so the payload that was a conflict now runs as a new
  // command under the same key.
  server.clock.advance(3600s);
  EXPECT_EQ(command(server.port(), changed, {{"idempotency-key", "run-0001"}}).status, 200);
  EXPECT_EQ(server.dispatcher.calls(), 2);

  // Non-paid commands ignore the header and never replay.
  EXPECT_EQ(command(server.port(), kDebugStatus, {{"idempotency-key", "x"}}).status, 200);
  EXPECT_EQ(command(server.port(), kDebugStatus, {{"idempotency-key", "x"}}).status, 200);
  EXPECT_EQ(server.dispatcher.calls(), 4);
}

TEST(ControlApiCommandTest, AFailedPaidCommandStoresNothing) {
  TestServer server;
  server.dispatcher.on("inference.submit", failing_script("gateway_unavailable"));
  const std::string paid = R"({"command":"inference.submit","payload":{}})";
  EXPECT_EQ(command(server.port(), paid, {{"idempotency-key", "retry-001"}}).status, 502);
  // The same answer again, but from a second run: with a stored failure the client could not retry
  // under its key, and the count below would stay at 1.
  EXPECT_EQ(command(server.port(), paid, {{"idempotency-key", "retry-001"}}).status, 502);
  EXPECT_EQ(server.dispatcher.calls(), 2);
}

TEST(ControlApiCommandTest, AKeyInFlightIsNotRunTwice) {
  TestServer server;
  Gate gate;
  server.dispatcher.on("pelm.test.invoke", gated_script(gate));
  const std::string paid = R"({"command":"pelm.test.invoke","payload":{}})";
  // Stays in flight on its own thread until the gate opens.
  auto first = std::async(std::launch::async, [&] {
    return command(server.port(), paid, {{"idempotency-key", "same-key-1"}});
  });
  ASSERT_TRUE(eventually([&] { return server.dispatcher.calls() == 1; }));
  // There is no result to replay yet. The second request is turned away at once rather than made
  // to wait, although its payload is the same.
  const auto second = command(server.port(), paid, {{"idempotency-key", "same-key-1"}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(error_code_of(second), "idempotency_conflict");
  gate.open();
  EXPECT_EQ(first.get().status, 200);
  // Holds after the first has finished, too: the refused request was not put off and run later.
  EXPECT_EQ(server.dispatcher.calls(), 1);
}

TEST(ControlApiCommandTest, ExactlyMaxConcurrencyRunAndTheRestAreRefusedAtOnce) {
  // 4 of 16 leaves 12 refusals, 32 of 128 leaves 96. The second pair also puts many connections
  // through the server at once.
  const struct {
    std::uint64_t max_concurrency;
    int requests;
  } cases[] = {{4, 16}, {32, 128}};  // the second: the default limit, each on its own connection
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requests);
    ControlApiConfig config = enabled_config();
    config.max_concurrency = c.max_concurrency;
    TestServer server(config);
    Gate gate;
    server.dispatcher.on("projects.list", gated_script(gate));
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < c.requests; ++i) {
      replies.push_back(std::async(std::launch::async, [&] {
        return command(server.port(), R"({"command":"projects.list","payload":{}})");
      }));
    }
    // The number of answers expected while nothing has been allowed to finish.
    const auto refused = static_cast<std::size_t>(c.requests) - c.max_concurrency;
    // The refusals arrive while the gate is still shut.
    ASSERT_TRUE(eventually([&] {
      std::size_t ready = 0;
      // A wait of zero only asks whether the reply is there. More ready replies than expected
      // would fail as well: the counts must be equal.
      for (auto& reply : replies) {
        if (reply.wait_for(0s) == std::future_status::ready) ++ready;
      }
      return ready == refused;
    }));
    // A permit is taken before its command reaches the dispatcher, so the last call may land a
    // moment after the last refusal.
    ASSERT_TRUE(eventually([&] { return server.dispatcher.calls() == int(c.max_concurrency); }));
    // No command has ended, so the permits cannot have been passed on; every reply that is ready
    // must be a refusal.
    EXPECT_EQ(server.dispatcher.finished(), 0);
    // Takes the refusals out. `get` leaves their futures without a state, which the last loop uses
    // to skip them.
    for (auto& reply : replies) {
      if (reply.wait_for(0s) != std::future_status::ready) continue;
      const auto r = reply.get();
      EXPECT_EQ(r.status, 429);
      EXPECT_EQ(error_code_of(r), "concurrency_limit");
    }
    gate.open();
    std::uint64_t ran = 0;
    for (auto& reply : replies) {
      // `valid` is asked first because a second `get` on a refused reply's future is not allowed.
      // What is left are the commands that held a permit.
      if (reply.valid() && reply.get().status == 200) ++ran;
    }
    EXPECT_EQ(ran, c.max_concurrency);
  }
}

TEST(ControlApiCommandTest, TheTimeLimitAbandonsTheCommandAndGivesThePermitBack) {
  ControlApiConfig config = enabled_config();
  config.max_concurrency = 1;
  ServerOptions options;
  // Overrides the configuration's limit, which has whole seconds only.
  options.command_timeout = 200ms;
  TestServer server(config, options);
  server.dispatcher.on("agents.invoke", hanging_script());
  const auto started = std::chrono::steady_clock::now();
  const auto reply = command(server.port(), R"({"command":"agents.invoke","payload":{}})");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reply.status, 504);
  EXPECT_EQ(error_code_of(reply), "request_timeout");
  EXPECT_EQ(error_message_of(reply), "control_api_request_timeout");
  // The lower bound shows that the limit was waited out and that the 504 was not an early refusal.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);  // generous: only "not the hour the command wanted"
  // The script must really be stopped, not merely left behind by the answer.
  ASSERT_TRUE(eventually([&] { return server.dispatcher.cancelled() == 1; }));
  // The permit comes back once the abandoned command has unwound, a moment after it saw the
  // cancellation.
  EXPECT_TRUE(eventually([&] { return command(server.port(), kDebugStatus).status == 200; }));
}

TEST(ControlApiCommandTest, ABlockingCommandPastTheTimeLimitKeepsItsPermitUntilItEnds) {
  // Work on the blocking pool cannot be interrupted: after the 504 it runs on, and the permit
  // comes back only when it has ended.
  ControlApiConfig config = enabled_config();
  config.max_concurrency = 1;
  ServerOptions options;
  // Short, as the work below runs until the test ends it; the limit is certain to pass first.
  options.command_timeout = 100ms;
  TestServer server(config, options);
  // One worker, which the work below occupies until `done` is set.
  net::BlockingPool pool(1);
  std::atomic<bool> done = false;  // outlives the work: the pool is joined before the end
  server.dispatcher.on(
      "storage.clearCache",
      [&pool, &done](records::DesktopIpcRequest,
                     std::optional<StreamTarget>) -> asio::awaitable<Result<json::Value>> {
        // Built first: a temporary inside a co_await expression is miscompiled by g++ 12.
        auto work = [&done] {
          while (!done.load())
            std::this_thread::sleep_for(2ms);
          return Result<json::Value>(json::Value("cleared"));
        };
        // Awaiting the pool suspends this coroutine, but cancelling it does not stop the loop on
        // the worker thread.
        co_return co_await net::run_blocking(pool, std::move(work));
      });
  const auto reply = command(server.port(), R"({"command":"storage.clearCache","payload":{}})");
  EXPECT_EQ(reply.status, 504);
  // The client of the first command already has its 504, yet the only permit is still taken.
  // Giving it back at the limit would let more work run at once than configured.
  const auto meanwhile = command(server.port(), kDebugStatus);
  EXPECT_EQ(meanwhile.status, 429);
  EXPECT_EQ(error_code_of(meanwhile), "concurrency_limit");
  // Must come before the join, which would otherwise wait for a loop that has no other way to end.
  done.store(true);
  EXPECT_TRUE(eventually([&] { return command(server.port(), kDebugStatus).status == 200; }));
  pool.join();
}

TEST(ControlApiCommandTest, WhileACommandRunsOnlyItsOwnTimeLimitApplies) {
  // Every limit of the connection is far shorter than the command: the answer still comes, when
  // the command ends or when the command route's time limit passes (none on the stream route).
  // Kept alive afterwards, the connection is closed by its idle limit again.
  struct Case {
    std::string name;
    std::string target;
    Script script;
    std::chrono::milliseconds command_timeout;
    int status;
    std::string answer;  // part of the answer's body
  };
  // The commands take 600 ms against connection limits of 100 ms. In the first case the command's
  // limit of 5 s is not reached; in the second it ends a command that hangs; in the third it is
  // 100 ms and must have no effect, as the stream route has none.
  const std::vector<Case> cases = {
      {"command ends", "/v1/control/command", held_script(600ms), 5s, 200, R"({"held":true})"},
      {"command past its limit", "/v1/control/command", hanging_script(), 600ms, 504,
       R"("code":"request_timeout")"},
      {"stream ends", "/v1/control/stream", held_script(600ms), 100ms, 200,
       R"(data: {"data":{"held":true},"type":"result"})"},
  };
  // This command needs an idempotency key, which the raw request below brings along.
  const std::string body = R"({"command":"pelm.test.invoke","payload":{}})";
  for (const auto& c : cases) {
    ServerOptions options;
    options.header_timeout = 100ms;
    options.idle_timeout = 100ms;
    options.body_timeout = 100ms;
    options.write_timeout = 100ms;
    options.command_timeout = c.command_timeout;
    TestServer server(enabled_config(), options);
    server.dispatcher.on("pelm.test.invoke", c.script);
    const auto started = std::chrono::steady_clock::now();
    // The request does not ask to close, so the exchange goes on after the answer until the server
    // ends it. That makes the time measured the command's 600 ms plus the idle limit.
    const auto answer = exchange_raw(
        server.port(),
        "POST " + c.target + " HTTP/1.1\r\nHost: " + server.host() + "\r\nAuthorization: Bearer " +
            kToken + "\r\nContent-Type: application/json\r\nidempotency-key: held-0001" +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(raw_status(answer), c.status) << c.name << ": " << answer;
    EXPECT_NE(answer.find(c.answer), std::string::npos) << c.name << ": " << answer;
    // An answer cut short by one of the 100 ms limits would come well before this.
    EXPECT_GE(took, 600ms) << c.name;
    EXPECT_LT(took, 5s) << c.name;  // closed by the idle limit, not by the client's patience
  }
}

// ---------------------------------------------------------------------------------------------
// The stream route

struct StreamRead {
  // The status line and the header fields, without the blank line behind them.
  std::string head;
  std::vector<std::string> events;  // "data: ..." or ":" lines, one per event
};

// Reads a whole event stream (chunked) from a raw exchange.
StreamRead read_stream(std::uint16_t port, const std::string& body,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  // Asks the server to close, so that the raw exchange ends with the stream instead of with an
  // idle limit.
  std::string request =
      "POST /v1/control/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nAuthorization: Bearer " + kToken +
      "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers)
    request += name + ": " + value + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto raw = exchange_raw(port, request);
  StreamRead read;
  const auto split = raw.find("\r\n\r\n");
  read.head = raw.substr(0, split);
  // Without the end of a header there is no body to decode; the caller then sees an empty list of
  // events.
  if (split == std::string::npos) return read;
  std::string payload;
  // Undoes the chunked coding. A chunk `5`, line end, `hello`, line end moves `at` by 1 + 2 + 5 +
  // 2 = 10 to the next size line; a size of 0 ends the body. Chunks are joined before events are
  // looked for, as an event need not coincide with a chunk.
  for (std::size_t at = split + 4; at < raw.size();) {
    const auto line_end = raw.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const auto size = std::stoul(raw.substr(at, line_end - at), nullptr, 16);
    payload += raw.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
    if (size == 0) break;
  }
  // A blank line ends an event. Text behind the last one is an unfinished event and is dropped, so
  // a truncated stream shows as a missing entry.
  for (std::size_t at = 0; at < payload.size();) {
    const auto end = payload.find("\n\n", at);
    if (end == std::string::npos) break;
    read.events.push_back(payload.substr(at, end - at));
    at = end + 2;
  }
  return read;
}

Script progress_script(int reports) {
  return [reports](records::DesktopIpcRequest,
                   std::optional<StreamTarget> stream) -> asio::awaitable<Result<json::Value>> {
    // Without a stream target, as on the command route, the loop does not run and the script just
    // returns its result.
    for (int i = 0; stream && i < reports; ++i) {
      // The factor is a floating-point number, so the reports read 0.0 and 10.0 in the frames that
      // the tests compare as text.
      stream->frames.send(json::Value{{"data",
                                       {{"progressPercent", i * 10.0},
                                        {"requestId", stream->request_id},
                                        {"state", "processing"}}},
                                      {"type", "progress"}});
    }
    co_return json::Value{{"ok", true}};
  };
}

TEST(ControlApiStreamTest, SendsProgressThenOneResultFrameAndEnds) {
  TestServer server;
  server.dispatcher.on("pelm.test.invoke", progress_script(2));
  const auto read =
      read_stream(server.port(), R"({"command":"pelm.test.invoke","payload":{"requestId":"r-1"}})",
                  {{"idempotency-key", "stream-01"}});
  EXPECT_NE(read.head.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(read.head.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(read.head.find("Cache-Control: no-cache"), std::string::npos);
  // The order is part of the check: both reports come before the result, which is the last event,
  // and `r-1` was taken from the request's payload.
  const std::vector<std::string> expected = {
      R"(data: {"data":{"progressPercent":0.0,"requestId":"r-1","state":"processing"},)"
      R"("type":"progress"})",
      R"(data: {"data":{"progressPercent":10.0,"requestId":"r-1","state":"processing"},)"
      R"("type":"progress"})",
      R"(data: {"data":{"ok":true},"type":"result"})",
  };
  EXPECT_EQ(read.events, expected);
  EXPECT_EQ(server.log_lines(),
            std::vector<std::string>{"BE-HTTP POST /v1/control/stream cmd=pelm.test.invoke -> OK"});
  // No replay on this route: the same key runs again.
  read_stream(server.port(), R"({"command":"pelm.test.invoke","payload":{"requestId":"r-1"}})",
              {{"idempotency-key", "stream-01"}});
  // Unlike on the command route, the key is required here but its result is not kept.
  EXPECT_EQ(server.dispatcher.calls(), 2);
}

TEST(ControlApiStreamTest, ARequestIdThatIsNoTextBecomesEmpty) {
  TestServer server;
  server.dispatcher.on("pelm.test.invoke", progress_script(1));
  // A number, an object without the field, and a payload that is no object at all: none may be
  // refused or break the stream.
  for (const std::string payload : {R"({"requestId":7})", R"({})", R"([1])"}) {
    const auto read =
        read_stream(server.port(), R"({"command":"pelm.test.invoke","payload":)" + payload + "}",
                    {{"idempotency-key", "stream-02"}});
    // One report and the result; asserted so that the access to the first event below is valid.
    ASSERT_EQ(read.events.size(), 2u) << payload;
    EXPECT_NE(read.events[0].find(R"("requestId":"")"), std::string::npos) << read.events[0];
  }
}

TEST(ControlApiStreamTest, AFailureIsOneRedactedErrorFrameAndAnErrLine) {
  TestServer server;
  server.dispatcher.on("debug.frontendLog", failing_script("bad " + kToken));
  const auto read = read_stream(server.port(), R"({"command":"debug.frontendLog","payload":{}})");
  // The status is still 200: the head goes out before the command's outcome is known, so a failure
  // can only be told inside the stream.
  EXPECT_NE(read.head.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(read.events, std::vector<std::string>{
                             R"(data: {"data":{"message":"bad <redacted>"},"type":"error"})"});
  // The line is redacted as well as the frame. It is written although this command leaves no line
  // when it succeeds on the command route.
  EXPECT_EQ(server.log_lines(),
            std::vector<std::string>{
                "BE-ERR POST /v1/control/stream cmd=debug.frontendLog -> ERR: bad <redacted>"});
}

TEST(ControlApiStreamTest, RefusalsBeforeTheStreamAreOrdinaryErrorAnswers) {
  TestServer server;
  Call no_key{.target = "/v1/control/stream",
              .body = R"({"command":"pelm.test.invoke","payload":{}})"};
  // Until the stream begins, the status is still free to tell the reason, and the body is the
  // usual JSON error.
  const auto reply = send(server.port(), no_key);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(error_code_of(reply), "idempotency_key_required");
  Call no_token{.target = "/v1/control/stream", .body = kDebugStatus, .with_token = false};
  EXPECT_EQ(send(server.port(), no_token).status, 401);
  EXPECT_EQ(server.dispatcher.calls(), 0);
}

TEST(ControlApiStreamTest, AQuietStreamGetsKeepAliveCommentsAndNoTimeLimit) {
  ServerOptions options;
  // The script is silent for about 300 ms, room for a dozen or so of these intervals; the test
  // asks for no more than one comment, so a slow machine does not fail it.
  options.keep_alive_interval = 20ms;
  options.command_timeout = 50ms;  // the command route's; the stream has none
  TestServer server(enabled_config(), options);
  Gate gate;
  server.dispatcher.on("agents.invoke", gated_script(gate));
  // Opens the gate from another thread, because reading the stream blocks this one. 300 ms is six
  // times the command route's limit set above.
  std::thread opener([gate]() mutable {
    std::this_thread::sleep_for(300ms);
    gate.open();
  });
  const auto read = read_stream(server.port(), R"({"command":"agents.invoke","payload":{}})");
  opener.join();
  ASSERT_GE(read.events.size(), 2u);
  // A lone colon is an event-stream comment, which clients ignore; it only keeps the connection
  // from looking dead.
  EXPECT_EQ(read.events.front(), ":");
  EXPECT_EQ(read.events.back(), R"(data: {"data":{"done":"agents.invoke"},"type":"result"})");
}

TEST(ControlApiStreamTest, ADisconnectedStreamKeepsItsPermitUntilTheCommandEnds) {
  ControlApiConfig config = enabled_config();
  config.max_concurrency = 1;
  TestServer server(config);
  Gate gate;
  server.dispatcher.on("agents.invoke", gated_script(gate));
  // The client reads the head and goes away.
  const std::string body = R"({"command":"agents.invoke","payload":{}})";
  // The command is held, so the stream does not end by itself; after 300 ms the exchange gives up
  // and closes the client's side.
  const auto answer = exchange_raw(server.port(),
                                   "POST /v1/control/stream HTTP/1.1\r\nHost: " + server.host() +
                                       "\r\nAuthorization: Bearer " + kToken +
                                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body,
                                   300ms);
  EXPECT_EQ(raw_status(answer), 200);
  // The client has gone but its command still runs and still counts against the limit of one.
  const auto second = command(server.port(), kDebugStatus);
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(error_code_of(second), "concurrency_limit");
  gate.open();
  // The script ran to its end: the disconnect did not cancel it.
  ASSERT_TRUE(eventually([&] { return server.dispatcher.finished() == 1; }));
  ASSERT_TRUE(eventually([&] { return command(server.port(), kDebugStatus).status == 200; }));
}

// ---------------------------------------------------------------------------------------------
// Cross-origin policy

TEST(ControlApiCorsTest, EachPolicyAnswersPreflightsAsConfigured) {
  // What a browser sends ahead of a cross-origin POST with these headers.
  const std::vector<std::pair<std::string, std::string>> preflight = {
      {"Origin", "http://app.example"},
      {"Access-Control-Request-Method", "POST"},
      {"Access-Control-Request-Headers", "authorization,content-type"}};
  struct Case {
    std::optional<std::string> cors_origin;
    int status;
    std::map<std::string, std::string> headers;  // "": absent
  };
  // Without a policy, OPTIONS is just a wrong method. With `*` the answer repeats the request's
  // origin, method and headers, because browsers do not accept a literal `*` together with
  // credentials. With a fixed origin that origin is named whoever asks, here `app.example`, and no
  // credentials are allowed.
  const std::vector<Case> cases = {
      {std::nullopt, 405, {{"access-control-allow-origin", ""}}},
      {"*",
       204,
       {{"access-control-allow-origin", "http://app.example"},
        {"access-control-allow-credentials", "true"},
        {"access-control-allow-methods", "POST"},
        {"access-control-allow-headers", "authorization,content-type"},
        {"vary", "Origin"}}},
      {"http://tool.example",
       204,
       {{"access-control-allow-origin", "http://tool.example"},
        {"access-control-allow-methods", "*"},
        {"access-control-allow-headers", "*"},
        {"access-control-allow-credentials", ""}}},
  };
  for (const auto& c : cases) {
    ControlApiConfig config = enabled_config();
    config.cors_origin = c.cors_origin;
    TestServer server(config);
    const auto reply =
        send(server.port(), Call{.method = "OPTIONS", .headers = preflight, .with_token = false});
    EXPECT_EQ(reply.status, c.status) << c.cors_origin.value_or("(none)");
    for (const auto& [name, value] : c.headers) {
      EXPECT_EQ(reply.header(name), value) << c.cors_origin.value_or("(none)") << " " << name;
    }
  }
}

TEST(ControlApiCorsTest, TheMirroringPolicyNamesEachRequestsOrigin) {
  ControlApiConfig config = enabled_config();
  config.cors_origin = "*";
  TestServer server(config);
  // An ordinary request this time, with another origin than in the preflights. `Vary: Origin`
  // keeps a cache from giving one origin's answer to another.
  const auto health = send(server.port(), Call{.method = "GET",
                                               .target = "/v1/health",
                                               .headers = {{"Origin", "http://other.example"}}});
  EXPECT_EQ(health.header("access-control-allow-origin"), "http://other.example");
  EXPECT_EQ(health.header("access-control-allow-credentials"), "true");
  EXPECT_EQ(health.header("vary"), "Origin");
}

TEST(ControlApiCorsTest, AnswersToRequestsThatCouldNotBeReadCarryTheCrossOriginHeaders) {
  ControlApiConfig config = enabled_config();
  config.cors_origin = "*";
  config.max_body_bytes = 4096;
  TestServer server(config);
  const std::string host = "Host: " + server.host() + "\r\n";
  const std::string origin = "Origin: http://app.example\r\n";
  // The Origin line stands before the field that spoils the header, so the server has already
  // received it when it gives up reading.
  const std::string post = "POST /v1/control/command HTTP/1.1\r\n" + host + origin +
                           "Authorization: Bearer " + kToken +
                           "\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string name, bytes;
    int status;
  };
  // The chunk size 1388 is hexadecimal for 5000, above the limit of 4096; no length announces it,
  // so the excess shows only while reading. The 20000-byte field exceeds the header limit of 16
  // KiB. In each case the request was not read to its end, yet its origin must be honoured.
  const std::vector<Case> cases = {
      {"length over the limit", post + "Content-Length: 5000\r\n\r\n", 413},
      {"chunked body over the limit",
       post + "Transfer-Encoding: chunked\r\n\r\n1388\r\n" + std::string(5000, ' ') + "\r\n", 413},
      {"header too large",
       "GET /v1/health HTTP/1.1\r\n" + host + origin + "X-Big: " + std::string(20'000, 'a') +
           "\r\n\r\n",
       431},
      {"malformed length", post + "Content-Length: 12x\r\n\r\n", 400},
      {"unknown transfer coding", post + "Transfer-Encoding: gzip\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    const auto raw = exchange_raw(server.port(), c.bytes, 5s);
    EXPECT_EQ(raw_status(raw), c.status) << c.name;
    // Without these headers a browser would hide the status from the page, which would see only a
    // failed request.
    EXPECT_NE(raw.find("Access-Control-Allow-Origin: http://app.example\r\n"), std::string::npos)
        << c.name << "\n"
        << raw;
    EXPECT_NE(raw.find("Access-Control-Allow-Credentials: true\r\n"), std::string::npos) << c.name;
  }
}

TEST(ControlApiCorsTest, AnOriginThatIsNoHeaderValueKeepsTheServerDown) {
  ControlApiConfig config = enabled_config();
  // A control character cannot stand in a header field, so this origin could not be sent in any
  // answer.
  config.cors_origin = "http://a.example\x01";
  TestServer server(config);
  // Port 0 means that no listener came up: the configuration is refused at the start rather than
  // at the first request.
  EXPECT_EQ(server.port(), 0);
  EXPECT_EQ(server.error_lines(),
            std::vector<std::string>{"control_api_start_failed:control_api_cors_origin_invalid"});
}

// ---------------------------------------------------------------------------------------------
// Assets

class ControlApiAssetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test programs that run side by side out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("pelm-control-api-assets-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Large enough that the answer takes many reads and writes. Stepping by 7 passes through all
    // 256 byte values, zeros and line breaks included, so a transfer that treats the file as text
    // would show.
    content_.resize(300'000);
    for (std::size_t i = 0; i < content_.size(); ++i)
      content_[i] = static_cast<char>(i * 7);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a server can open it.
    std::ofstream(dir_ / "a.bin", std::ios::binary) << content_;
    // Stands in for the real resolver with four outcomes: a good file, a type that cannot be a
    // header value, a path to no file, and an unknown id. It refers to the fixture, which outlives
    // the server made in the test's body.
    options_.assets = [this](std::string_view id) -> Result<ResolvedAsset> {
      if (id == "asset_1") return ResolvedAsset{dir_ / "a.bin", "image/png"};
      if (id == "bad mime") return ResolvedAsset{dir_ / "a.bin", "image/png\x01"};
      if (id == "gone") return ResolvedAsset{dir_ / "missing.bin", "image/png"};
      return fail("asset_not_found");
    };
  }
  // Runs after the test's body, when its local server has already been destroyed.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string content_;
  ServerOptions options_;
};

TEST_F(ControlApiAssetTest, StreamsTheFileWithItsHeadersWithoutAToken) {
  TestServer server(enabled_config(), options_);
  // `%5F` is an underscore: the id must be decoded before it reaches the resolver, which knows
  // only `asset_1`.
  const auto reply = send(
      server.port(), Call{.method = "GET", .target = "/v1/assets/asset%5F1", .with_token = false});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, content_);
  EXPECT_EQ(reply.header("content-type"), "image/png");
  EXPECT_EQ(reply.header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
  const auto head = send(
      server.port(), Call{.method = "HEAD", .target = "/v1/assets/asset_1", .with_token = false});
  EXPECT_EQ(head.status, 200);
  // The length of the whole file, although HEAD sends none of it.
  EXPECT_EQ(head.header("content-length"), std::to_string(content_.size()));
  EXPECT_EQ(head.body, "");
}

TEST_F(ControlApiAssetTest, ErrorsAnswerNotFoundWithTheirCodes) {
  TestServer server(enabled_config(), options_);
  struct Case {
    std::string target;
    int status;
    std::string code, message;
  };
  // For `nope` the resolver fails and its text serves as both code and message. For `gone` it
  // succeeds, but the file cannot be opened: the code is the server's and the message is the
  // system's.
  const std::vector<Case> cases = {
      {"/v1/assets/nope", 404, "asset_not_found", "asset_not_found"},
      {"/v1/assets/gone", 404, "asset_read_failed", "No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto reply = send(server.port(), Call{.method = "GET", .target = c.target});
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(error_code_of(reply), c.code) << c.target;
    EXPECT_EQ(error_message_of(reply), c.message) << c.target;
  }
  // The id decodes to `bad mime`, whose type contains a control character. The file is still
  // served, under the general binary type.
  const auto bad_mime =
      send(server.port(), Call{.method = "GET", .target = "/v1/assets/bad%20mime"});
  EXPECT_EQ(bad_mime.status, 200);
  EXPECT_EQ(bad_mime.header("content-type"), "application/octet-stream");
  // `%zz` is not a valid escape; `%ff` is one, but decodes to a byte that is not UTF-8. Both are
  // bad requests rather than unknown assets.
  EXPECT_EQ(send(server.port(), Call{.method = "GET", .target = "/v1/assets/%zz"}).status, 400);
  EXPECT_EQ(send(server.port(), Call{.method = "GET", .target = "/v1/assets/%ff"}).status, 400);
}

// ---------------------------------------------------------------------------------------------
// Start and hostile input

TEST(ControlApiStartTest, DisabledEndsAtOnceAndATakenPortIsReported) {
  {
    ControlApiConfig config = enabled_config();
    config.enabled = false;
    net::Runtime runtime;
    // With the API enabled this call would go on serving; that it returns, and without an error,
    // is the point of this block.
    const auto outcome = runtime.block_on(serve_control_api(config, ServerOptions{}));
    EXPECT_TRUE(outcome);
  }
  TestServer first;
  ControlApiConfig config = enabled_config();
  // Takes the port that the first server already listens on, so the bind must fail.
  config.bind.port = first.port();
  TestServer second(config);
  EXPECT_EQ(second.port(), 0);
  EXPECT_EQ(second.error_lines(),
            std::vector<std::string>{"control_api_start_failed:control_api_bind_failed:127.0.0.1:" +
                                     std::to_string(first.port())});
  // The failed start must leave the running server as it was.
  EXPECT_EQ(send(first.port(), Call{.method = "GET", .target = "/v1/health"}).status, 200);
}

TEST(ControlApiStartTest, ATokenNoClientCanPresentIsReportedAndRefusesEveryCommand) {
  ControlApiConfig config = enabled_config();
  // Adds a letter outside ASCII, so the configured token is not one that a client can present.
  config.bearer_token = kToken + "\xc3\xa4";
  TestServer server(config);
  EXPECT_EQ(server.error_lines(), std::vector<std::string>{"control_api_token_not_presentable"});
  const auto reply =
      command(server.port(), kDebugStatus, {{"Authorization", "Bearer " + config.bearer_token}});
  // Even the exact bytes of the configured token are refused. The server runs nonetheless: the
  // problem is reported but does not stop the start.
  EXPECT_EQ(reply.status, 401);
}

TEST(ControlApiHostileInputTest, NothingCrashesTheServer) {
  ServerOptions options;
  // Lets the case with the unfinished header end soon; the others send enough to be answered at
  // once.
  options.header_timeout = 300ms;
  TestServer server(enabled_config(), options);  // the default 1 MiB body limit
  const std::string host = "Host: " + server.host() + "\r\n";
  // With the token: the bodies larger than one read are read only for a token holder.
  const std::string token = "Authorization: Bearer " + kToken + "\r\n";
  const auto post = [&](const std::string& body) {
    return "POST /v1/control/command HTTP/1.1\r\n" + host + token +
           "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Cuts the body into pieces of 65536 bytes, each with its size in hexadecimal (`10000`), so that
  // no length is announced and the limit must be enforced while reading.
  const auto chunked_post = [&](const std::string& body) {
    std::string request = "POST /v1/control/command HTTP/1.1\r\n" + host + token +
                          "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 65536) {
      const auto piece = body.substr(at, 65536);
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      request += size + piece + "\r\n";
    }
    return request + "0\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string bytes;
    int status;  // 0: closed without an answer
  };
  // The length of too many digits does not fit a 64-bit number and is malformed (400), not merely
  // too large (413). The nested arrays take 200000 bytes and the objects 500000, both under the 1
  // MiB limit, so it is the JSON parser that must refuse them, without running out of stack. The
  // chunked body has 2 MiB and passes the limit halfway.
  const std::vector<Case> cases = {
      {"garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400},
      {"bad request line", "GET\r\n\r\n", 400},
      {"huge header",
       "GET /v1/health HTTP/1.1\r\n" + host + "X-Big: " + std::string(20'000, 'a') + "\r\n\r\n",
       431},
      {"lying length",
       "POST /v1/control/command HTTP/1.1\r\n" + host +
           "Content-Length: 99999999999999999999999\r\n\r\n",
       400},
      {"10^5-deep json", post(std::string(100'000, '[') + std::string(100'000, ']')), 400},
      {"deep object", post([] {
         std::string text;
         for (int i = 0; i < 100'000; ++i)
           text += R"({"a":)";
         return text;
       }()),
       400},
      {"invalid utf-8 body", post("{\"command\":\"debug.status\xc0\xaf\"}"), 400},
      {"oversized chunked body", chunked_post(std::string(2u << 20, ' ')), 413},
      {"slow header", "GET /v1/health HTTP/1.1\r\n" + host, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raw_status(exchange_raw(server.port(), c.bytes)), c.status) << c.name;
  }
  // All cases went to the same server, so this answer shows that none of them brought it down.
  EXPECT_EQ(send(server.port(), Call{.method = "GET", .target = "/v1/health"}).status, 200);
  EXPECT_EQ(server.dispatcher.calls(), 0);
}

TEST(ControlApiHostileInputTest, TheTimeLimitsFollowEachConnectionsProgress) {
  // The header limit is the shortest: a keep-alive connection that waits longer than it
  // between two requests (but less than the idle limit) stays open, and is closed once it has
  // been idle for the idle limit. A body that stops arriving is cut off by the body limit.
  ServerOptions options;
  // The three limits lie well apart, so that the moment of closing tells which one applied.
  options.header_timeout = 100ms;
  options.idle_timeout = 1000ms;
  options.body_timeout = 300ms;
  TestServer server(enabled_config(), options);
  asio::io_context io;
  // Reads until the server closes the connection, so what it returns also proves that the
  // connection did end. A failed read adds nothing, as its count is 0.
  const auto read_to_end = [](tcp::socket& socket) {
    std::string received;
    boost::system::error_code error;
    char chunk[4096];
    while (!error) {
      const auto n = socket.read_some(asio::buffer(chunk), error);
      received.append(chunk, n);
    }
    return received;
  };
  const std::string health = "GET /v1/health HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n";

  tcp::socket kept(io);
  kept.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  asio::write(kept, asio::buffer(health));
  // 400 ms is four times the header limit but well under the idle limit: the wait between two
  // requests must be measured by the latter.
  std::this_thread::sleep_for(400ms);
  asio::write(kept, asio::buffer(health));
  const auto answers = read_to_end(kept);  // ends when the idle limit closes the connection
  EXPECT_EQ(raw_status(answers), 200);
  // The first status line's 12 characters are skipped, so a match is the second answer.
  EXPECT_NE(answers.find("HTTP/1.1 200", 12), std::string::npos) << answers;

  tcp::socket stalled(io);
  stalled.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  // Announces 40 bytes and sends 10, then nothing: the header is complete, so only the body limit
  // can end the wait.
  asio::write(stalled, asio::buffer("POST /v1/control/command HTTP/1.1\r\nHost: " + server.host() +
                                    "\r\nContent-Type: application/json\r\n"
                                    "Content-Length: 40\r\n\r\n{\"command\""));
  // Closed without any answer, since the request never became complete.
  EXPECT_EQ(read_to_end(stalled), "");
  EXPECT_EQ(server.dispatcher.calls(), 0);
}

TEST(ControlApiHostileInputTest, AThousandIdleConnectionsDoNotStopTheServer) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Both ends of a connection live in this process, so 1000 of them take 2000 descriptors, plus
  // those of the program itself. The server keeps to half the limit: 2200 gives it 1100 places,
  // enough for the idle ones and the requests below. It is raised before the server starts, and
  // only where the hard limit allows it.
  if (limit.rlim_cur < 2200 && limit.rlim_max >= 2200) {
    limit.rlim_cur = 2200;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  TestServer server;
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 1000; ++i) {
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()}, error);
    // Stops at the first failed connect; the count checked below then reports how far it came.
    if (error) break;
    idle.push_back(std::move(socket));
  }
  EXPECT_EQ(idle.size(), 1000u);
  // The idle connections send nothing, yet a newcomer must be served while they are open.
  EXPECT_EQ(send(server.port(), Call{.method = "GET", .target = "/v1/health"}).status, 200);
  // Closes them all at once; the command that follows must be answered in spite of that burst.
  idle.clear();
  EXPECT_EQ(command(server.port(), kDebugStatus).status, 200);
}

TEST(ControlApiHostileInputTest, TheAcceptLoopOutlivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer's vptr check, on a call through a type it has not yet seen at
  // that address, probes the object's memory through a pipe; with the descriptor table full the
  // pipe cannot be made and the check reports an invalid vptr on whatever object the server is
  // using (a shared_ptr's control block, say). The sanitizer's false alarm, not the server's:
  // g++ names no macro for that sanitizer, and the AddressSanitizer build is the one carrying it.
  GTEST_SKIP() << "the vptr check of UndefinedBehaviorSanitizer needs free descriptors";
#endif
  TestServer server;
  // The client's socket connects first (the kernel completes it), then the process's table is
  // filled so that the server's accept fails with EMFILE until the fillers go.
  asio::io_context io;
  tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  // A low limit keeps the table small: only what is free below it has to be filled.
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit lowered = saved;
  // Lowering the limit leaves open descriptors alone, even those above it; it only keeps new ones
  // from being made.
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ::setrlimit(RLIMIT_NOFILE, &lowered);
  std::vector<int> fillers;
  // Duplicates standard input until the system refuses. From then on nothing in this process can
  // open a descriptor, the server's accept included.
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0))
    fillers.push_back(fd);
  const std::string request =
      "GET /v1/health HTTP/1.1\r\nHost: " + server.host() + "\r\nConnection: close\r\n\r\n";
  // The client's socket already exists, so writing needs no new descriptor; the request waits in
  // the connection until the server can read it.
  asio::write(client, asio::buffer(request));
  // Leaves the server time to run with the full table before descriptors come free again.
  std::this_thread::sleep_for(200ms);
  for (const int fd : fillers)
    ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  std::string answer;
  boost::system::error_code error;
  char chunk[4096];
  // Ends when the server closes the connection, which the request asks for.
  while (!error) {
    const auto n = client.read_some(asio::buffer(chunk), error);
    answer.append(chunk, n);
  }
  // Guards the test itself: without a single filler the table was not filled here and the 200
  // would prove nothing.
  EXPECT_GT(fillers.size(), 0u);
  EXPECT_EQ(raw_status(answer), 200);
}

}  // namespace
}  // namespace pelm::control_api
