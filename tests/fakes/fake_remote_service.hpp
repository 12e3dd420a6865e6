#pragma once
// A fake of the remote generation service on loopback, for the client's tests: the model
// catalog with its entity tag (304 when the client names it), model contracts with a delay or
// a failure per model and a gauge of how many were in flight at once, the account calls, and
// error answers that echo the caller's credential. Every route can be scripted with a
// sequence of replies ("503, then 200"), and more routes added through server(); every request
// is recorded.
//
//   pelm::fakes::FakeRemoteService service;
//   service.set_catalog(R"({"data":[{"id":"m1"}]})", "\"v1\"");
//   service.script("GET", "/v1/overview", {Reply::text(503, "busy"), json_reply(200, "{}")});
//   ... new_sdk_client(default_sdk_client_config(key, service.base_url(), folder)) ...
//
// Thread safety: may be shared between threads; its state has its own lock and handlers run on
// the server's thread.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/fake_http_server.hpp"

namespace pelm::fakes {

// A reply with a JSON body (content-type application/json).
Reply json_reply(int status, std::string body);

// A reply of status 200 with each of `bodies` answered in turn as JSON (for a polled task's
// status route, the last one repeated).
std::vector<Reply> json_replies(const std::vector<std::string>& bodies);

// A "text/event-stream" reply in chunked framing: one piece per text of `pieces`, each written
// after `pause`; the last one also waits for `last_gate` when given (to show that what came
// before it was read before the stream ended).
Reply event_stream_reply(std::vector<std::string> pieces,
                         std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                         std::optional<Gate> last_gate = std::nullopt);

// What an upload target received.
struct SeenUpload {
  std::string method;
  std::optional<std::string> content_type;                   // the request's header
  std::vector<std::pair<std::string, std::string>> headers;  // as the request had them
  bool multipart = false;
  // Multipart only: the text parts (name, value) in order, and the file part's header
  // parameters as sent (still escaped) and its media type.
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::string> file_field;
  std::optional<std::string> file_name;
  std::optional<std::string> file_content_type;
  std::uint64_t size = 0;  // of the file part, or of the whole body (a raw one, or any without
                           // the bytes kept)
  std::string bytes;       // the same bytes, unless the target was told not to keep them
};

// The credential of a request's "authorization: Bearer <credential>" (empty without one).
std::string bearer_credential(const RecordedRequest& request);

// How an error answer carries the credential it echoes.
enum class EchoForm {
  error_object,  // {"error": {"code": <credential>, "message": "... <credential> ..."}}
  detail,        // {"detail": "... <credential> ..."}
  plain_text,    // text/plain "... <credential> ..."
};
// A handler answering `status` with an error body that repeats the request's credential.
Handler echo_credential(int status, EchoForm form);

class FakeRemoteService {
 public:
  static constexpr std::string_view kCatalogPath = "/v1/key/models";
  static constexpr std::string_view kContractPrefix = "/v1/key/models/";
  static constexpr std::string_view kContractSuffix = "/contract";

  FakeRemoteService();
  FakeRemoteService(const FakeRemoteService&) = delete;
  FakeRemoteService& operator=(const FakeRemoteService&) = delete;

  FakeHttpServer& server() { return server_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const { return server_.url(""); }

  // Answers `method` `path` with `replies` in turn, the last one for every later request.
  void script(std::string method, std::string path, std::vector<Reply> replies);
  // Answers `method` `path` through `handler` (replacing any script).
  void on(std::string method, std::string path, Handler handler);

  // GET /v1/key/models: `body` with the entity tag `etag` (no ETag header when empty); a
  // request whose if-none-match equals a non-empty `etag` gets 304.
  void set_catalog(std::string body, std::string etag = {});

  struct Contract {
    std::string body;                     // answered with 200
    std::string etag{};                   // as for the catalog
    std::chrono::milliseconds delay{0};   // before the answer's head
    std::optional<Gate> gate{};           // waited for (after the delay) before the head
    std::optional<int> failure_status{};  // answer this status with an error body instead
  };
  // GET /v1/key/models/<form-urlencoded id>/contract. An id that was not set gets 404.
  void set_contract(std::string model_id, Contract contract);
  // The model ids of the contract requests (decoded), in arrival order.
  std::vector<std::string> contract_requests() const;
  // The contract requests being answered now, and the most that were at one time.
  std::size_t contracts_in_flight() const;
  std::size_t max_contracts_in_flight() const;

  // The account calls, each answering `body` as JSON with 200.
  void set_current_user(std::string body);      // GET /api/users/me
  void set_billing_overview(std::string body);  // GET /api/users/billing/overview
  void set_overview(std::string body);          // GET /v1/overview

  // POST /api/uploads/presign: `answer` as JSON with 200.
  void set_presign(std::string answer);
  // An upload target at `path` for POST, PUT and PATCH: records what arrived (a multipart form
  // taken apart) and answers `reply`. Without `keep_bytes` (for large uploads) the server keeps
  // only the first bytes of every request body and the upload records only its method, headers
  // and the size of the whole body.
  void set_upload_target(std::string path, Reply reply = json_reply(200, "{}"),
                         bool keep_bytes = true);
  std::vector<SeenUpload> uploads() const;

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // The requests whose path (without query) is `path`.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;

 private:
  struct State;
  Reply answer_contract(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeHttpServer server_;
};

}  // namespace pelm::fakes
