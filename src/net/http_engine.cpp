#include "net/http_engine.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "net/http_rules.hpp"

namespace pelm::net::detail {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The status code of a status line ("HTTP/1.1 200 OK", "HTTP/2 204"), or 0.
int parse_status_line(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  const std::string_view rest = line.substr(space + 1);
  int code = 0;
  const auto [end, error] =
      std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()), code);
  if (error != std::errc() || end != rest.data() + 3) return 0;
  return code;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  text = trim_ows(text);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

Error too_large(std::uint64_t cap) {
  return Error(std::string(kBodyTooLarge) + ":" + std::to_string(cap));
}

// Tells the transfer's wire record whether any byte of its request was written. libcurl counts
// a request's bytes (CURLINFO_REQUEST_SIZE) as its socket takes them, head first: nothing is
// counted for a transfer that ends before (no connection, a connect or TLS handshake that
// failed or ran out of time).
void note_wire(const Transfer& t) {
  if (!t.wire) return;
  long written = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &written) == CURLE_OK && written > 0)
    t.wire->request_written.store(true);
}

// Publishes the parsed head; returns false when the announced body is above the cap (the
// failure is then recorded and the transfer is to be aborted).
bool publish_head(Transfer& t) {
  t.head_parsed = true;
  note_wire(t);
  bool within_cap = true;
  char* primary_ip = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &primary_ip);
  {
    std::lock_guard lock(t.mutex);
    t.head_done = true;
    t.primary_ip = primary_ip != nullptr ? primary_ip : "";
    // A HEAD answer announces the length of a body it does not carry.
    if (const auto length = find_header(t.headers, "content-length"); length && !t.head_only) {
      if (const auto announced = parse_length(*length); announced && *announced > t.max_body) {
        if (!t.failure) t.failure = too_large(t.max_body);
        within_cap = false;
      }
    }
  }
  t.news = true;
  return within_cap;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.head_parsed) return n;  // trailers
  const std::string_view line(data, n);
  if (line.empty()) return n;
  if (line.starts_with("HTTP/")) {
    t.status = parse_status_line(line);
    t.headers.clear();
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // 1xx answers come before the real one.
    if (t.status >= 100 && t.status < 200) return n;
    return publish_head(t) ? n : 0;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
    // An obsolete folded line continues the previous value.
    auto& value = t.headers.back().value;
    value += ' ';
    value += trim_ows(line);
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.headers.push_back(
      Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.head_parsed && !publish_head(t)) return 0;
  // Keeps at most this much unread before pausing the transfer.
  constexpr std::size_t kHighWater = 4 << 20;
  {
    std::lock_guard lock(t.mutex);
    if (t.received + n > t.max_body || t.received + n < t.received) {
      if (!t.failure) t.failure = too_large(t.max_body);
      return 0;
    }
    if (t.buffer.size() >= kHighWater) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.buffer.append(data, n);
    t.received += n;
  }
  t.news = true;
  return n;
}

// The numeric text of a socket address; empty for families other than IPv4 and IPv6.
std::string address_text(const sockaddr& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* bytes = nullptr;
  if (address.sa_family == AF_INET) {
    bytes = &reinterpret_cast<const sockaddr_in&>(address).sin_addr;
  } else if (address.sa_family == AF_INET6) {
    bytes = &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
  }
  if (bytes == nullptr || ::inet_ntop(address.sa_family, bytes, text, sizeof text) == nullptr) {
    return {};
  }
  return text;
}

// Opens the sockets of a transfer that may not reach this machine: the address about to be
// connected to is checked, whatever name it came from (a name that resolves to loopback, a
// numeric spelling the name rules do not know, a DNS answer that changed since).
curl_socket_t open_checked_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string text = address_text(address->addr);
  if (t.is_local_address ? t.is_local_address(text) : is_loopback_address(text)) {
    t.refused_loopback = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::optional<Error> failure_of(CURLcode code, const Transfer& t) {
  if (code == CURLE_OK) return std::nullopt;
  if (t.refused_loopback && t.loopback_refusal && code == CURLE_COULDNT_CONNECT) {
    return t.loopback_refusal;
  }
  std::string reason =
      t.error_text[0] != '\0' ? std::string(t.error_text) : std::string(curl_easy_strerror(code));
  if (code == CURLE_OPERATION_TIMEDOUT) return Error(std::string(kTimedOut) + ":" + reason);
  return Error(std::string(kTransferFailed) + ":" + reason);
}

}  // namespace

boost::asio::execution_context::id Engine::id;

Transfer::~Transfer() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (url != nullptr) curl_url_cleanup(url);
  if (header_list != nullptr) curl_slist_free_all(header_list);
}

void refuse_loopback_connections(Transfer& transfer, Error refusal, LocalAddressRule is_local) {
  transfer.loopback_refusal = std::move(refusal);
  transfer.is_local_address = std::move(is_local);
  curl_easy_setopt(transfer.easy, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
  curl_easy_setopt(transfer.easy, CURLOPT_OPENSOCKETDATA, &transfer);
  // A connection kept from an earlier request is not checked again: open a new one.
  curl_easy_setopt(transfer.easy, CURLOPT_FRESH_CONNECT, 1L);
}

void wake(Transfer& transfer) {
  std::move_only_function<void()> waker;
  {
    std::lock_guard lock(transfer.mutex);
    waker = std::exchange(transfer.waker, nullptr);
  }
  if (waker) waker();
}

Engine::Engine(boost::asio::execution_context& context, DrivenByCaller)
    : boost::asio::execution_context::service(context) {
  global_init();
  multi_ = curl_multi_init();
}

Engine::Engine(boost::asio::execution_context& context) : Engine(context, DrivenByCaller{}) {
  threaded_ = true;
  thread_ = std::thread([this] { run(); });
}

Engine::~Engine() {
  shutdown();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void Engine::shutdown() {
  {
    std::lock_guard lock(commands_mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  if (thread_.joinable()) thread_.join();

  // What is left is dropped without waking anyone: the context is going away, and with it the
  // coroutines that wait (their handlers are destroyed here, outside every lock).
  std::vector<std::move_only_function<void()>> wakers;
  for (auto& [easy, transfer] : active_) {
    curl_multi_remove_handle(multi_, easy);
    std::lock_guard lock(transfer->mutex);
    transfer->finished = true;
    wakers.push_back(std::exchange(transfer->waker, nullptr));
  }
  active_.clear();
  std::vector<Command> pending;
  {
    std::lock_guard lock(commands_mutex_);
    pending.swap(commands_);
  }
  for (auto& command : pending) {
    std::lock_guard lock(command.transfer->mutex);
    command.transfer->finished = true;
    wakers.push_back(std::exchange(command.transfer->waker, nullptr));
  }
  wakers.clear();
}

void Engine::start(std::shared_ptr<Transfer> transfer) {
  post_command(CommandKind::start, std::move(transfer));
}

void Engine::resume(std::shared_ptr<Transfer> transfer) {
  post_command(CommandKind::resume, std::move(transfer));
}

void Engine::cancel(std::shared_ptr<Transfer> transfer) {
  post_command(CommandKind::cancel, std::move(transfer));
}

void Engine::post_command(CommandKind kind, std::shared_ptr<Transfer> transfer) {
  {
    std::lock_guard lock(commands_mutex_);
    if (stopping_) return;
    commands_.push_back(Command{kind, std::move(transfer)});
  }
  // A driven engine takes its commands from the thread that drives it: they are applied in its
  // next round without a wake-up.
  if (threaded_) curl_multi_wakeup(multi_);
}

void Engine::run() {
  while (work()) {
    curl_multi_poll(multi_, nullptr, 0, next_wait_ms(), nullptr);
  }
}

bool Engine::work() {
  std::vector<Command> commands;
  {
    std::lock_guard lock(commands_mutex_);
    if (stopping_) return false;
    commands.swap(commands_);
  }
  for (auto& command : commands)
    apply(command);
  int running = 0;
  curl_multi_perform(multi_, &running);
  collect_done();
  wake_news();
  expire_deadlines();
  return true;
}

void Engine::drive(std::chrono::milliseconds longest) {
  woke_ = false;
  if (!work() || woke_) return;
  const int wait = std::min(next_wait_ms(), static_cast<int>(longest.count()));
  curl_multi_poll(multi_, nullptr, 0, std::max(wait, 0), nullptr);
  work();
}

bool Engine::busy() {
  if (!active_.empty()) return true;
  std::lock_guard lock(commands_mutex_);
  return !commands_.empty();
}

void Engine::interrupt() {
  curl_multi_wakeup(multi_);
}

void Engine::apply(Command& command) {
  const auto& transfer = command.transfer;
  switch (command.kind) {
    case CommandKind::start: {
      curl_easy_setopt(transfer->easy, CURLOPT_HEADERDATA, transfer.get());
      curl_easy_setopt(transfer->easy, CURLOPT_HEADERFUNCTION, &on_header);
      curl_easy_setopt(transfer->easy, CURLOPT_WRITEDATA, transfer.get());
      curl_easy_setopt(transfer->easy, CURLOPT_WRITEFUNCTION, &on_body);
      curl_easy_setopt(transfer->easy, CURLOPT_ERRORBUFFER, transfer->error_text);
      {
        std::lock_guard lock(transfer->mutex);
        if (transfer->finished) return;
      }
      const CURLMcode added = curl_multi_add_handle(multi_, transfer->easy);
      if (added != CURLM_OK) {
        active_.emplace(transfer->easy, transfer);
        finish(transfer, Error(std::string(kTransferFailed) + ":" + curl_multi_strerror(added)));
        return;
      }
      active_.emplace(transfer->easy, transfer);
      return;
    }
    case CommandKind::resume:
      if (active_.contains(transfer->easy)) curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
      return;
    case CommandKind::cancel:
      if (active_.contains(transfer->easy)) finish(transfer, Error(std::string(kCancelled)));
      return;
  }
}

void Engine::collect_done() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    const auto found = active_.find(message->easy_handle);
    if (found == active_.end()) continue;
    const auto transfer = found->second;
    finish(transfer, failure_of(message->data.result, *transfer));
  }
}

void Engine::wake_news() {
  for (const auto& [easy, transfer] : active_) {
    if (std::exchange(transfer->news, false)) {
      woke_ = true;
      wake(*transfer);
    }
  }
}

void Engine::expire_deadlines() {
  const auto now = SteadyClock::now();
  std::vector<std::shared_ptr<Transfer>> expired;
  for (const auto& [easy, transfer] : active_) {
    if (transfer->deadline && *transfer->deadline <= now) expired.push_back(transfer);
  }
  for (const auto& transfer : expired) {
    finish(transfer, Error(std::string(kTimedOut) + ":total time limit reached"));
  }
}

int Engine::next_wait_ms() const {
  auto wait = std::chrono::milliseconds(1000);
  const auto now = SteadyClock::now();
  for (const auto& [easy, transfer] : active_) {
    if (!transfer->deadline) continue;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*transfer->deadline - now);
    wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
  }
  return static_cast<int>(wait.count());
}

void Engine::finish(const std::shared_ptr<Transfer>& transfer, std::optional<Error> failure) {
  note_wire(*transfer);
  curl_multi_remove_handle(multi_, transfer->easy);
  active_.erase(transfer->easy);
  {
    std::lock_guard lock(transfer->mutex);
    // A failure recorded by a callback (a body over the cap) explains the abort better than
    // libcurl's write error.
    if (!transfer->failure && failure) transfer->failure = std::move(failure);
    transfer->finished = true;
  }
  transfer->news = false;
  woke_ = true;
  wake(*transfer);
}

}  // namespace pelm::net::detail
