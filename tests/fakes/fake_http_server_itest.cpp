/*
 * Checks FakeHttpServer over plain loopback sockets, comparing raw bytes so that no HTTP client
 * library hides how a reply was framed. Each test starts its own server, registers replies or
 * handlers, sends request text through send_raw, and then examines the received bytes or the
 * server's record of requests. Since send_raw reads until the connection ends, the last request in
 * each text asks for `Connection: close`.
 */
#include "fakes/fake_http_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <string>

namespace pelm::fakes {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Sends `request` as raw bytes and reads until the server closes the connection.
std::string send_raw(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(request));
  std::string received;
  boost::system::error_code error;
  // The end of the connection is reported as an error, so the overload that throws would fail on
  // each exchange. Whatever arrived before the end stays in `received`.
  asio::read(socket, asio::dynamic_buffer(received), error);
  return received;
}

std::string get(std::uint16_t port, const std::string& target) {
  return send_raw(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

TEST(FakeHttpServerTest, WritesEachFramingOnTheWire) {
  FakeHttpServer server;
  Reply sized = Reply::text(200, "hello");
  Reply chunked;
  chunked.framing = Framing::chunked;
  chunked.pieces = {{"ab", {}}, {"cde", {}}};
  Reply lying = Reply::text(200, "short");
  lying.announced_length = 50;
  Reply cut;
  cut.framing = Framing::chunked;
  cut.pieces = {{"0123456789", {}}};
  // Counts content bytes, not chunk framing: the size line `a` (10 in hex) still goes out whole,
  // followed by `0123` and no final chunk.
  cut.close_after = 4;
  Reply generated;
  // The generated body repeats the alphabet: 26 letters, then `abcd` to reach 30.
  generated.generated_size = 30;
  server.on("GET", "/sized", sized);
  server.on("GET", "/chunked", chunked);
  server.on("GET", "/lying", lying);
  server.on("GET", "/cut", cut);
  server.on("GET", "/generated", generated);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/sized", "Content-Length: 5\r\n\r\nhello"},
      {"/chunked", "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"},
      {"/lying", "Content-Length: 50\r\n\r\nshort"},
      {"/cut", "Transfer-Encoding: chunked\r\n\r\na\r\n0123"},
      {"/generated", "Content-Length: 30\r\n\r\nabcdefghijklmnopqrstuvwxyzabcd"},
      {"/missing", "Content-Length: 9\r\n\r\nnot found"},
  };
  for (const auto& [target, tail] : cases) {
    SCOPED_TRACE(target);
    const std::string received = get(server.port(), target);
    // Each tail begins at the framing header, so this also requires that header to be the last one
    // in the head.
    EXPECT_TRUE(received.ends_with(tail)) << received;
  }
  EXPECT_TRUE(get(server.port(), "/missing").starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST(FakeHttpServerTest, RecordsRequestsAndAnswersThroughHandlers) {
  FakeHttpServer server;
  server.on("POST", "/echo", [](const RecordedRequest& request) {
    return Reply::text(201, request.body + "|" + request.header("x-tag").value_or("-"));
  });
  server.otherwise([](const RecordedRequest& request) { return Reply::text(299, request.path()); });

  const std::string posted = send_raw(
      server.port(),
      "POST /echo?q=1 HTTP/1.1\r\nHost: x\r\nX-Tag: t1\r\nContent-Length: 3\r\nConnection: "
      "close\r\n\r\nabc");
  EXPECT_TRUE(posted.starts_with("HTTP/1.1 201 Created\r\n")) << posted;
  EXPECT_TRUE(posted.ends_with("abc|t1"));
  // An absolute-form target, as a proxy receives it, is routed by its path.
  EXPECT_TRUE(get(server.port(), "http://elsewhere:81/a/b?c").ends_with("/a/b"));

  const auto requests = server.requests();
  // Stops the test here on a wrong count, because the lines below index both elements.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/echo?q=1");
  EXPECT_EQ(requests[0].body, "abc");
  EXPECT_EQ(requests[0].header("X-TAG"), "t1");
  EXPECT_EQ(requests[1].target, "http://elsewhere:81/a/b?c");
}

TEST(FakeHttpServerTest, KeepsConnectionsAliveBetweenRequests) {
  FakeHttpServer server;
  server.on("GET", "/a", Reply::text(200, "A"));
  server.on("GET", "/b", Reply::text(200, "B"));
  // Both requests go out in one write. The first has no Connection header, and HTTP/1.1 then keeps
  // the connection open for the second.
  const std::string received =
      send_raw(server.port(),
               "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: "
               "close\r\n\r\n");
  EXPECT_NE(received.find("\r\n\r\nA"), std::string::npos);
  EXPECT_TRUE(received.ends_with("\r\n\r\nB"));
  EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
}  // namespace pelm::fakes
