/*
 * Plays the remote service by registering routes on FakeHttpServer. The setters and script()
 * install handlers for fixed paths, while a request that no route matches reaches the fallback set
 * in the constructor, which picks out contract paths and answers 404 to the rest. Handlers either
 * carry their own reply data or use State, whose mutex lets the test thread read uploads and
 * counters while the server thread changes them. A contract request raises the in-flight gauge in
 * answer_contract, and the reply's on_finished callback lowers it again.
 */
#include "fakes/fake_remote_service.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

namespace pelm::fakes {
namespace {

// The 200 answer of a cached resource, or 304 when the request names its entity tag.
Reply tagged_reply(const RecordedRequest& request, const std::string& body,
                   const std::string& etag) {
  // The comparison is exact, so a list of tags or `*` gets the full 200 answer. The emptiness
  // check keeps an empty header value from matching a resource that has no tag.
  if (!etag.empty() && request.header("if-none-match") == etag) {
    Reply reply;
    reply.status = 304;
    reply.headers.emplace_back("ETag", etag);
    return reply;
  }
  Reply reply = json_reply(200, body);
  if (!etag.empty()) reply.headers.emplace_back("ETag", etag);
  return reply;
}

// The parameter `name` of a header value such as `form-data; name="a"; filename="b"`, as it
// stands between its quotes (escapes kept).
std::optional<std::string> header_parameter(std::string_view value, std::string_view name) {
  // The leading `; ` keeps a search for `name` from matching inside `filename`.
  const std::string wanted = "; " + std::string(name) + "=\"";
  const std::size_t at = value.find(wanted);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + wanted.size();
  const std::size_t end = value.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(value.substr(start, end - start));
}

// A multipart/form-data body taken apart into `seen`; false when it is not well formed.
bool take_apart_form(std::string_view body, std::string_view boundary, SeenUpload& seen) {
  const std::string delimiter = "--" + std::string(boundary);
  if (!body.starts_with(delimiter)) return false;
  std::size_t at = delimiter.size();
  for (;;) {
    // At the top of each round `at` is just past a delimiter: `--` here ends the form, a line
    // break starts another part.
    if (body.substr(at, 2) == "--") return true;  // the closing delimiter
    if (body.substr(at, 2) != "\r\n") return false;
    at += 2;
    const std::size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) return false;
    std::optional<std::string> name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    for (std::size_t line = at; line < head_end;) {
      // For the last header line the break found is the one at head_end, so `line` becomes
      // head_end + 2 and the loop ends.
      const std::size_t end = std::min(body.find("\r\n", line), head_end);
      const std::string_view text = body.substr(line, end - line);
      if (text.starts_with("Content-Disposition: form-data")) {
        name = header_parameter(text, "name");
        file_name = header_parameter(text, "filename");
      } else if (text.starts_with("Content-Type: ")) {
        content_type = std::string(text.substr(14));
      }
      line = end + 2;
    }
    const std::size_t content = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, not to the value. With boundary
    // `X`, the content `hi\r\n--X--` gives the value `hi`, and `at` then lands on the closing
    // `--`.
    const std::size_t next = body.find("\r\n" + delimiter, content);
    if (next == std::string_view::npos || !name) return false;
    const std::string_view value = body.substr(content, next - content);
    // A filename parameter is what marks the file part. There is one set of file fields, so a
    // later file part replaces an earlier one.
    if (file_name) {
      seen.file_field = name;
      seen.file_name = file_name;
      seen.file_content_type = content_type;
      seen.size = value.size();
      seen.bytes = std::string(value);
    } else {
      seen.fields.emplace_back(*name, std::string(value));
    }
    at = next + 2 + delimiter.size();
  }
}

}  // namespace

std::vector<Reply> json_replies(const std::vector<std::string>& bodies) {
  std::vector<Reply> replies;
  for (const std::string& body : bodies)
    replies.push_back(json_reply(200, body));
  return replies;
}

Reply event_stream_reply(std::vector<std::string> pieces, std::chrono::milliseconds pause,
                         std::optional<Gate> last_gate) {
  Reply reply;
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  reply.framing = Framing::chunked;
  for (std::string& piece : pieces)
    reply.pieces.push_back(Piece{std::move(piece), pause});
  // Calling back() on an empty vector is undefined, so a stream without pieces drops the gate.
  if (!reply.pieces.empty()) reply.pieces.back().gate = std::move(last_gate);
  return reply;
}

Reply json_reply(int status, std::string body) {
  return Reply::text(status, std::move(body), "application/json");
}

std::string bearer_credential(const RecordedRequest& request) {
  const auto value = request.header("authorization");
  if (!value || !value->starts_with("Bearer ")) return {};
  return value->substr(7);
}

Handler echo_credential(int status, EchoForm form) {
  // Captures by value, because the handler runs after this call has returned.
  return [status, form](const RecordedRequest& request) {
    const std::string credential = bearer_credential(request);
    const std::string text = "credential " + credential + " is not valid";
    switch (form) {
      case EchoForm::error_object: {
        nlohmann::json body = {{"error", {{"code", credential}, {"message", text}}}};
        return json_reply(status, body.dump());
      }
      case EchoForm::detail: {
        nlohmann::json body = {{"detail", text}};
        return json_reply(status, body.dump());
      }
      case EchoForm::plain_text: break;
    }
    return Reply::text(status, text);
  };
}

// Held through a shared_ptr so that upload handlers and on_finished callbacks can keep it alive by
// themselves, without pointing at the service.
struct FakeRemoteService::State {
  mutable std::mutex mutex;  // guards everything below
  std::vector<SeenUpload> uploads;
  std::map<std::string, Contract> contracts;
  std::vector<std::string> contract_requests;
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;
};

FakeRemoteService::FakeRemoteService() : state_(std::make_shared<State>()) {
  server_.otherwise([this](const RecordedRequest& request) {
    const std::string path = request.path();
    if (request.method == "GET" && path.starts_with(kContractPrefix) &&
        path.ends_with(kContractSuffix) &&
        path.size() > kContractPrefix.size() + kContractSuffix.size()) {
      return answer_contract(request);
    }
    return json_reply(404, R"({"error":{"code":"not_found","message":"no such route"}})");
  });
}

void FakeRemoteService::script(std::string method, std::string path, std::vector<Reply> replies) {
  struct Script {
    std::mutex mutex;  // guards next
    std::vector<Reply> replies;
    std::size_t next = 0;
  };
  // A mutex can be neither copied nor moved, so the script sits behind a pointer, and copies of
  // the handler advance one common position.
  auto shared = std::make_shared<Script>();
  shared->replies = std::move(replies);
  server_.on(std::move(method), std::move(path), [shared](const RecordedRequest&) {
    std::lock_guard lock(shared->mutex);
    if (shared->replies.empty()) return Reply::text(500, "empty script");
    // With replies 503 and 200, `next` values 0, 1 and 2 pick indexes 0, 1 and 1. The empty case
    // must be handled first, since size() - 1 would wrap around.
    const std::size_t at = std::min(shared->next, shared->replies.size() - 1);
    ++shared->next;
    return shared->replies[at];
  });
}

void FakeRemoteService::on(std::string method, std::string path, Handler handler) {
  server_.on(std::move(method), std::move(path), std::move(handler));
}

void FakeRemoteService::set_catalog(std::string body, std::string etag) {
  server_.on("GET", std::string(kCatalogPath),
             [body = std::move(body), etag = std::move(etag)](const RecordedRequest& request) {
               return tagged_reply(request, body, etag);
             });
}

void FakeRemoteService::set_contract(std::string model_id, Contract contract) {
  std::lock_guard lock(state_->mutex);
  state_->contracts.insert_or_assign(std::move(model_id), std::move(contract));
}

Reply FakeRemoteService::answer_contract(const RecordedRequest& request) {
  const std::string path = request.path();
  const std::string id = percent_decode(
      std::string_view(path).substr(kContractPrefix.size(),
                                    path.size() - kContractPrefix.size() - kContractSuffix.size()),
      true);
  // Copied out under the lock, so set_contract may replace the entry while this reply is being
  // built.
  std::optional<Contract> contract;
  {
    std::lock_guard lock(state_->mutex);
    // Recorded before the lookup, so ids that were never set are listed too.
    state_->contract_requests.push_back(id);
    if (auto found = state_->contracts.find(id); found != state_->contracts.end()) {
      contract = found->second;
    }
    ++state_->in_flight;
    state_->max_in_flight = std::max(state_->max_in_flight, state_->in_flight);
  }
  Reply reply;
  if (!contract) {
    reply = json_reply(404, R"({"error":{"code":"model_not_found","message":"unknown model"}})");
  } else if (contract->failure_status) {
    reply = json_reply(*contract->failure_status,
                       R"({"error":{"code":"contract_unavailable","message":"try later"}})");
  } else {
    reply = tagged_reply(request, contract->body, contract->etag);
  }
  // Delay and gate hold back failure answers as well; an unknown id has neither.
  if (contract) {
    reply.head_delay = contract->delay;
    reply.head_gate = contract->gate;
  }
  // Balances the increment above for every branch, 404 included. A return added between the two
  // would leave the gauge too high.
  reply.on_finished = [state = state_] {
    std::lock_guard lock(state->mutex);
    --state->in_flight;
  };
  return reply;
}

std::vector<std::string> FakeRemoteService::contract_requests() const {
  std::lock_guard lock(state_->mutex);
  // The copy is completed before the guard releases the mutex.
  return state_->contract_requests;
}

std::size_t FakeRemoteService::contracts_in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_flight;
}

std::size_t FakeRemoteService::max_contracts_in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->max_in_flight;
}

void FakeRemoteService::set_current_user(std::string body) {
  // A script of one reply repeats it for every request.
  script("GET", "/api/users/me", {json_reply(200, std::move(body))});
}

void FakeRemoteService::set_billing_overview(std::string body) {
  script("GET", "/api/users/billing/overview", {json_reply(200, std::move(body))});
}

void FakeRemoteService::set_overview(std::string body) {
  script("GET", "/v1/overview", {json_reply(200, std::move(body))});
}

void FakeRemoteService::set_presign(std::string answer) {
  script("POST", "/api/uploads/presign", {json_reply(200, std::move(answer))});
}

void FakeRemoteService::set_upload_target(std::string path, Reply reply, bool keep_bytes) {
  if (!keep_bytes) server_.set_kept_body_limit(4096);
  server_.set_max_request_body(std::uint64_t{1} << 30);
  auto handler = [state = state_, reply = std::move(reply),
                  keep_bytes](const RecordedRequest& request) {
    SeenUpload seen;
    seen.method = request.method;
    seen.content_type = request.header("content-type");
    seen.headers = request.headers;
    const std::string type = seen.content_type.value_or("");
    // The kept body may be cut short, so the form is not parsed and the size comes from the
    // server's own count.
    if (!keep_bytes) {
      seen.multipart = type.starts_with("multipart/form-data");
      seen.size = request.body_size;
    } else if (type.starts_with("multipart/form-data; boundary=")) {
      seen.multipart = true;
      // 30 is the length of `multipart/form-data; boundary=`; the rest of the header is taken as
      // the boundary unchanged. A form that fails to parse is answered 400 and not recorded.
      if (!take_apart_form(request.body, std::string_view(type).substr(30), seen)) {
        return Reply::text(400, "malformed form");
      }
    } else {
      seen.size = request.body.size();
      seen.bytes = request.body;
    }
    std::lock_guard lock(state->mutex);
    state->uploads.push_back(std::move(seen));
    return reply;
  };
  // Path and handler are copied for each method, and the three copies record into the same State.
  for (const char* method : {"POST", "PUT", "PATCH"})
    server_.on(method, path, handler);
}

std::vector<SeenUpload> FakeRemoteService::uploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->uploads;
}

std::vector<RecordedRequest> FakeRemoteService::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& request : server_.requests()) {
    if (request.path() == path) out.push_back(std::move(request));
  }
  return out;
}

}  // namespace pelm::fakes
