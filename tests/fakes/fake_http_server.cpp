/*
 * Runs a scriptable HTTP/1.1 server on its own thread, plus raw listeners that stall, stay silent
 * or refuse. The accept loop starts one serve coroutine per connection; it reads a request, has
 * choose pick and record a reply, and lets write_reply send it with the delays, gates, framing and
 * cuts the reply asks for. Replies are written by hand rather than through Beast, so that they can
 * break the protocol on purpose. One thread runs all coroutines, while tests change routes and
 * read records from other threads under the state's mutex.
 */
#include "fakes/fake_http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelm::fakes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

char lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower_ascii(x) == lower_ascii(y);
         });
}

// Takes the lowest digit first and inserts each further one in front: 26 gives "a", then "1a". The
// do-while makes 0 come out as "0" instead of an empty text.
std::string hex(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value % 16]);
    value /= 16;
  } while (value > 0);
  return out;
}

// The bytes of a generated body: a repeating pattern, written from one shared block.
const std::string& generated_block() {
  // Built once, on first use. The block is 1048576 bytes long, which is not a multiple of 26: it
  // ends in 'v', and the next block starts again at 'a'. A test that checks bytes must take the
  // offset modulo the block size first.
  static const std::string block = [] {
    std::string b(1 << 20, '\0');
    for (std::size_t i = 0; i < b.size(); ++i)
      b[i] = static_cast<char>('a' + i % 26);
    return b;
  }();
  return block;
}

// A request body of which only the first `keep` bytes are kept; all of it is counted.
struct CountedBody {
  struct value_type {
    std::string bytes;
    std::uint64_t size = 0;
    std::size_t keep = SIZE_MAX;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      // A chunked request announces no length, so nothing is reserved for it. Reserving no more
      // than `keep` stops a large announced length from claiming memory for bytes that are
      // dropped.
      if (length)
        body_.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, body_.keep)));
      ec = {};
    }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      std::size_t taken = 0;
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        // With keep 10, 8 bytes stored and a buffer of 5, room is 2: two bytes are appended, but
        // all 5 count as taken. Reporting fewer would tell the parser that the rest is still
        // unread. The inner min keeps the unsigned subtraction from wrapping.
        const std::size_t room = body_.keep - std::min(body_.keep, body_.bytes.size());
        body_.bytes.append(static_cast<const char*>(buffer.data()), std::min(room, buffer.size()));
        taken += buffer.size();
      }
      body_.size += taken;
      ec = {};
      return taken;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace

std::string RecordedRequest::path() const {
  std::string_view rest = target;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos && rest[0] != '/') {
    rest.remove_prefix(scheme + 3);
    const auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  return std::string(rest.substr(0, rest.find('?')));
}

// Names compare without regard to ASCII case; of repeated headers the first received wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ci(key, name)) return value;
  }
  return std::nullopt;
}

// The flag is shared, so a gate copied into a reply opens when the test opens its own copy.
Gate::Gate() : open_(std::make_shared<std::atomic<bool>>(false)) {}

void Gate::open() const {
  open_->store(true);
}

bool Gate::is_open() const {
  return open_->load();
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  reply.pieces.push_back(Piece{std::move(body), {}});
  return reply;
}

Reply Reply::redirect(int status, std::string location) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

// The address, port, io context and acceptor are set up before the thread starts, which is why
// port() and url() read without the lock.
struct FakeHttpServer::State {
  std::string address;
  std::uint16_t port = 0;
  std::unique_ptr<asio::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  mutable std::mutex mutex;  // guards routes, fallback, records, aborted and the limits
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler fallback;
  std::vector<RecordedRequest> records;
  std::size_t aborted = 0;
  std::uint64_t max_request_body = 64u << 20;
  std::size_t kept_body_limit = SIZE_MAX;

  std::pair<std::uint64_t, std::size_t> body_limits() const {
    std::lock_guard lock(mutex);
    return {max_request_body, kept_body_limit};
  }

  // The reply to a request, which is recorded once its handler has run: a test that waits for
  // the request to arrive finds whatever the handler did meanwhile already done.
  Reply choose(const RecordedRequest& request) {
    // The handler is copied out and runs without the lock, so it may itself call on() or
    // requests(), which take this same non-recursive mutex. It runs on the server's only thread:
    // one that blocks holds up every connection, so waiting belongs in a reply's delays or gates.
    Handler handler;
    {
      std::lock_guard lock(mutex);
      if (auto found = routes.find({request.method, request.path()}); found != routes.end()) {
        handler = found->second;
      } else {
        handler = fallback;
      }
    }
    Reply reply = handler ? handler(request) : Reply::text(404, "not found");
    std::lock_guard lock(mutex);
    records.push_back(request);
    return reply;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) {
        // Only a cancelled or closed acceptor ends the loop; after another error, such as a
        // connection lost before it was accepted, it goes on accepting.
        if (error == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      // Heads and bodies go out in separate writes: no Nagle delay between them.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(*io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> pause(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) co_return;
    asio::steady_timer timer(*io, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Polls every 2 ms, because a gate is a plain atomic flag that cannot wake the coroutine. The
  // timer wait gives the thread back to other connections meanwhile; a gate that is already open
  // costs no wait.
  asio::awaitable<void> pass(const std::optional<Gate>& gate) {
    if (!gate) co_return;
    asio::steady_timer timer(*io);
    while (!gate->is_open()) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  // Writes one reply; answers whether the connection may carry another request.
  asio::awaitable<bool> write_reply(tcp::socket& socket, const Reply& reply, bool head_only) {
    // Returning false makes serve close the connection without a byte sent; on_finished still
    // runs.
    if (reply.no_answer) co_return false;
    co_await pause(reply.head_delay);
    co_await pass(reply.head_gate);
    std::uint64_t size = 0;
    if (reply.generated_size) {
      size = *reply.generated_size;
    } else {
      for (const auto& piece : reply.pieces)
        size += piece.bytes.size();
    }
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " +
        std::string(beast::http::obsolete_reason(static_cast<beast::http::status>(reply.status))) +
        "\r\n";
    for (const auto& [name, value] : reply.headers)
      head += name + ": " + value + "\r\n";
    switch (reply.framing) {
      case Framing::content_length:
        // The size covers the whole body even when close_after cuts it: 100 bytes cut at 40 still
        // announce 100, so the client sees a truncated body. An announced_length overrides the
        // count with any number.
        head += "Content-Length: " + std::to_string(reply.announced_length.value_or(size)) + "\r\n";
        break;
      case Framing::chunked: head += "Transfer-Encoding: chunked\r\n"; break;
      case Framing::close: head += "Connection: close\r\n"; break;
    }
    head += "\r\n";
    co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
    if (head_only) co_return reply.framing != Framing::close;

    std::uint64_t written = 0;
    const std::uint64_t limit = reply.close_after.value_or(UINT64_MAX);
    const bool chunked = reply.framing == Framing::chunked;
    // Sends bytes up to the limit and answers whether more may follow. With a limit of 10 and 6
    // already written, a piece of 8 has room for 4: in chunked framing it announces 8, sends 4 and
    // leaves out the closing line break.
    auto write_body = [&](std::string_view bytes) -> asio::awaitable<bool> {
      const std::uint64_t room = limit - written;
      const bool cut = bytes.size() > room;
      // A cut chunk still announces its whole size: the connection closes inside it.
      const std::size_t announced = bytes.size();
      if (cut) bytes = bytes.substr(0, static_cast<std::size_t>(room));
      // An empty piece writes nothing: as a chunk its size would be 0, which marks the end of a
      // chunked body.
      if (!bytes.empty()) {
        if (chunked) {
          const std::string size_line = hex(announced) + "\r\n";
          co_await asio::async_write(socket, asio::buffer(size_line), asio::use_awaitable);
        }
        co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                   asio::use_awaitable);
        if (chunked && !cut) {
          co_await asio::async_write(socket, asio::buffer("\r\n", 2), asio::use_awaitable);
        }
      }
      written += bytes.size();
      // Reaching the limit exactly also stops the body, although that last chunk is then complete.
      co_return !cut && written < limit;
    };

    bool going = true;
    if (reply.generated_size) {
      const std::string& block = generated_block();
      std::uint64_t left = *reply.generated_size;
      // Sends the shared block as often as needed, so a huge body takes no memory of its own: 2.5
      // MiB goes out as 1, 1 and 0.5 MiB.
      while (going && left > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        going = co_await write_body(std::string_view(block).substr(0, n));
        left -= n;
      }
    } else {
      for (const auto& piece : reply.pieces) {
        if (!going) break;
        co_await pause(piece.delay);
        co_await pass(piece.gate);
        going = co_await write_body(piece.bytes);
      }
    }
    // Leaves before the final chunk is written, so a chunked body stays unterminated. A
    // close_after of 0 sends the head alone; a body shorter than close_after ends normally.
    if (reply.close_after && written >= *reply.close_after) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      co_return false;
    }
    if (chunked)
      co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), asio::use_awaitable);
    co_return reply.framing != Framing::close;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    // Beast reads as much as the buffer has room for (at most 64 KiB): without room reserved
    // it would read large bodies 512 bytes at a time.
    buffer.reserve(std::size_t{1} << 20);
    // Tells the two kinds of failure apart. A client that hangs up between requests makes the read
    // throw while this is false, and is not counted; a write that fails while it is true counts as
    // an aborted reply.
    bool replying = false;
    std::function<void()> finished;
    try {
      for (;;) {
        beast::http::request_parser<CountedBody> parser;
        // Read afresh before each request, so a changed limit holds from the next read that
        // starts, not for one already waiting on an idle connection.
        const auto [max_body, kept_body] = body_limits();
        parser.body_limit(max_body);
        parser.get().body().keep = kept_body;
        co_await beast::http::async_read(socket, buffer, parser, asio::use_awaitable);
        const auto& message = parser.get();
        RecordedRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        for (const auto& field : message) {
          request.headers.emplace_back(std::string(field.name_string()),
                                       std::string(field.value()));
        }
        request.body = std::move(parser.get().body().bytes);
        request.body_size = parser.get().body().size;
        const bool keep_alive = message.keep_alive();
        const bool head_only = message.method() == beast::http::verb::head;
        const Reply reply = choose(request);
        replying = true;
        // Copied out because the reply is gone by the time the catch block runs.
        finished = reply.on_finished;
        const bool reusable = co_await write_reply(socket, reply, head_only);
        replying = false;
        // Emptied before the call, so that the catch block cannot run the callback a second time
        // if the callback itself throws a system_error.
        if (finished) std::exchange(finished, {})();
        if (!reusable || !keep_alive) break;
      }
    } catch (const boost::system::system_error&) {
      if (replying) {
        std::lock_guard lock(mutex);
        ++aborted;
      }
      if (finished) std::exchange(finished, {})();
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

// Port 0 lets the system pick a free one. The acceptor is listening before the constructor
// returns, so a client may connect at once, even if the thread has not run yet.
FakeHttpServer::FakeHttpServer(std::string address) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.address = std::move(address);
  s.io = std::make_unique<asio::io_context>();
  s.acceptor.emplace(*s.io, tcp::endpoint(asio::ip::make_address(s.address), 0));
  s.port = s.acceptor->local_endpoint().port();
  asio::co_spawn(*s.io, s.accept_loop(), asio::detached);
  s.thread = std::thread([io = s.io.get()] { io->run(); });
}

FakeHttpServer::~FakeHttpServer() {
  State& s = *state_;
  s.io->stop();
  // Joined first, since the coroutines use the acceptor, the context and this state. Replies still
  // waiting then are destroyed without an exception: their on_finished does not run and they do
  // not count as aborted.
  if (s.thread.joinable()) s.thread.join();
  // Pending connections are destroyed with the context, before what they point into.
  s.acceptor.reset();
  s.io.reset();
}

std::uint16_t FakeHttpServer::port() const {
  return state_->port;
}

std::string FakeHttpServer::url(std::string_view target) const {
  std::string out = "http://" + state_->address + ":" + std::to_string(state_->port);
  out += target;
  return out;
}

void FakeHttpServer::on(std::string method, std::string path, Reply reply) {
  // Each request gets its own copy of the reply, but the copies share their gates: once opened, a
  // gate stays open for later requests too.
  on(std::move(method), std::move(path),
     Handler([reply](const RecordedRequest&) { return reply; }));
}

void FakeHttpServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  // Registering the same method and path again replaces the earlier handler. The path must come
  // without a query, since requests are matched by path().
  state_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeHttpServer::otherwise(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(handler);
}

void FakeHttpServer::set_max_request_body(std::uint64_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->max_request_body = bytes;
}

void FakeHttpServer::set_kept_body_limit(std::size_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->kept_body_limit = bytes;
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->records.size();
}

std::size_t FakeHttpServer::aborted_replies() const {
  // Counts only replies whose writing failed; those ended on purpose by close_after or no_answer
  // are not among them.
  std::lock_guard lock(state_->mutex);
  return state_->aborted;
}

namespace {

// A loopback socket bound to a port the system picks; its port in `port`.
int bound_loopback_socket(std::uint16_t& port) {
  // The caller owns the returned descriptor and must close it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

StalledListener::StalledListener() {
  listener_ = bound_loopback_socket(port_);
  ::listen(listener_, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  // With a backlog of 0 the first connection fills the accept queue; later handshakes are
  // dropped by the kernel and hang until the connecting side gives up.
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so that connect returns at once and the poll below bounds the wait to 50 ms
    // for each socket, about 150 ms in all when none completes.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd waiting{fd, POLLOUT, 0};
    ::poll(&waiting, 1, 50);
    // Kept open until the destructor, so that the connections holding the queue full do not go
    // away during the test.
    fillers_.push_back(fd);
  }
}

StalledListener::~StalledListener() {
  for (const int fd : fillers_)
    ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

SilentListener::SilentListener() {
  // Nothing ever calls accept, but the kernel completes handshakes for queued connections: a
  // client connects and can send, then waits for an answer that does not come.
  listener_ = bound_loopback_socket(port_);
  ::listen(listener_, 64);
}

SilentListener::~SilentListener() {
  if (listener_ >= 0) ::close(listener_);
}

std::uint16_t refusing_port() {
  std::uint16_t port = 0;
  // Bound and closed without listening: the port is free, and nothing answers on it.
  ::close(bound_loopback_socket(port));
  return port;
}

// Decodes in one pass, so "%252F" gives "%2F" and not "/". An escape that is cut off or has a
// non-hex digit, such as "%4" or "%zz", stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  const auto hex_digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (plus_is_space && text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the slash; the index then skips the two digits.
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace pelm::fakes
