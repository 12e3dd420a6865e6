#pragma once
// Internal to the HTTP client: the transfer engine, one per execution context. A thread of its
// own drives a libcurl multi handle (or, for an HttpDriver's context, the one thread that runs
// that context); awaiting coroutines talk to it through commands (start, resume, cancel) and
// are woken through a stored waker that posts to their executor.
//
// Thread safety: a Transfer is shared by the engine thread and the awaiting side, its shared
// fields behind its mutex; the engine's command queue is behind a mutex of its own, and the
// rest of the engine belongs to its thread.

#include <curl/curl.h>

#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "net/http.hpp"

namespace pelm::net::detail {

using SteadyClock = std::chrono::steady_clock;

// One exchange: one easy handle. Fields above `mutex` are set up before the start and then
// belong to the engine thread; fields below it are shared and guarded by it.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  CURL* easy = nullptr;
  CURLU* url = nullptr;
  curl_slist* header_list = nullptr;
  // The request body: its pieces (shared with the exchange, never copied) and how far the
  // engine has read them.
  std::vector<std::shared_ptr<const std::string>> body_pieces;
  std::size_t next_piece = 0;
  std::size_t piece_offset = 0;
  char error_text[CURL_ERROR_SIZE] = {};
  std::optional<SteadyClock::time_point> deadline;
  std::uint64_t max_body = kNoBodyCap;
  bool head_only = false;  // a HEAD request: no body follows the head
  // Set for a hop that may not reach this machine (a redirect after a hop that left it): every
  // connection to a loopback address is refused, and the transfer then ends with this failure.
  std::optional<Error> loopback_refusal;
  LocalAddressRule is_local_address;  // what counts as this machine; none: is_loopback_address
  bool refused_loopback = false;      // a connection was refused for it (engine thread)
  std::shared_ptr<WireRecord> wire;   // told whether the request was written (engine thread)

  // Response head as it is parsed (engine thread); published by `head_done`.
  int status = 0;
  Headers headers;
  bool head_parsed = false;  // engine-thread copy of head_done
  // Head or body bytes were published during the current round of the engine; the awaiting
  // side is woken once at the end of the round, with everything the round brought.
  bool news = false;

  Mutex mutex;  // guards everything below
  // status and headers are final and may be read by the awaiting side
  bool head_done GUARDED_BY(mutex) = false;
  // the address the head came from (the proxy's, through a proxy)
  std::string primary_ip GUARDED_BY(mutex);
  bool finished GUARDED_BY(mutex) = false;  // the easy handle is gone; `failure` tells how it ended
  bool paused GUARDED_BY(mutex) = false;    // the engine paused receiving because `buffer` is full
  std::optional<Error> failure GUARDED_BY(mutex);
  std::string buffer GUARDED_BY(mutex);  // received body bytes not yet taken
  std::uint64_t received GUARDED_BY(mutex) = 0;
  std::move_only_function<void()> waker GUARDED_BY(mutex);  // set while a coroutine waits for news
};

class Engine final : public boost::asio::execution_context::service {
 public:
  using key_type = Engine;
  static boost::asio::execution_context::id id;

  explicit Engine(boost::asio::execution_context& context);
  // An engine without a thread of its own: the thread that runs the context drives it through
  // `drive` (see HttpDriver), and its commands come from that thread.
  struct DrivenByCaller {};
  Engine(boost::asio::execution_context& context, DrivenByCaller);
  ~Engine() override;

  // One round of a driven engine: applies the commands, lets libcurl work, wakes the awaiting
  // sides that got news and ends the transfers past their deadline; when nobody was woken,
  // waits at most `longest` for the sockets (or an `interrupt`) and works again. Called by the
  // driving thread only.
  void drive(std::chrono::milliseconds longest);
  // Whether a driven engine has transfers running or commands waiting (driving thread only).
  bool busy();
  // Ends a wait in `drive` early; any thread.
  void interrupt();

  // Hands a prepared transfer to the engine thread.
  void start(std::shared_ptr<Transfer> transfer);
  // Asks the engine thread to go on receiving a paused transfer.
  void resume(std::shared_ptr<Transfer> transfer);
  // Ends a transfer that is still running with "http_cancelled" (the waker, if any, is woken).
  void cancel(std::shared_ptr<Transfer> transfer);

 private:
  enum class CommandKind { start, resume, cancel };
  struct Command {
    CommandKind kind;
    std::shared_ptr<Transfer> transfer;
  };

  void shutdown() override;
  void post_command(CommandKind kind, std::shared_ptr<Transfer> transfer);
  void run();
  // Applies the commands and lets libcurl work; false once the engine stops.
  bool work();
  void apply(Command& command);
  void collect_done();
  void wake_news();
  void expire_deadlines();
  int next_wait_ms() const;
  void finish(const std::shared_ptr<Transfer>& transfer, std::optional<Error> failure);

  CURLM* multi_ = nullptr;
  Mutex commands_mutex_;
  std::vector<Command> commands_ GUARDED_BY(commands_mutex_);
  bool stopping_ GUARDED_BY(commands_mutex_) = false;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;  // engine thread only, as `woke_`
  bool woke_ = false;      // an awaiting side was woken during the current round
  bool threaded_ = false;  // set before the engine thread starts, then read-only
  std::thread thread_;
};

// Wakes the awaiting side of `transfer` (if it waits), outside any lock.
void wake(Transfer& transfer);

// Refuses the transfer's connections to loopback addresses, or to those `is_local` accepts
// when given (see Transfer::loopback_refusal).
void refuse_loopback_connections(Transfer& transfer, Error refusal,
                                 LocalAddressRule is_local = nullptr);

}  // namespace pelm::net::detail
