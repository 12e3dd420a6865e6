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

}  // namespace

Reply json_reply(int status, std::string body) {
  return Reply::text(status, std::move(body), "application/json");
}

std::string bearer_credential(const RecordedRequest& request) {
  const auto value = request.header("authorization");
  if (!value || !value->starts_with("Bearer ")) return {};
  return value->substr(7);
}

Handler echo_credential(int status, EchoForm form) {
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

struct FakeRemoteService::State {
  mutable std::mutex mutex;  // guards everything below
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
  auto shared = std::make_shared<Script>();
  shared->replies = std::move(replies);
  server_.on(std::move(method), std::move(path), [shared](const RecordedRequest&) {
    std::lock_guard lock(shared->mutex);
    if (shared->replies.empty()) return Reply::text(500, "empty script");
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
  std::optional<Contract> contract;
  {
    std::lock_guard lock(state_->mutex);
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
  if (contract) {
    reply.head_delay = contract->delay;
    reply.head_gate = contract->gate;
  }
  reply.on_finished = [state = state_] {
    std::lock_guard lock(state->mutex);
    --state->in_flight;
  };
  return reply;
}

std::vector<std::string> FakeRemoteService::contract_requests() const {
  std::lock_guard lock(state_->mutex);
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
  script("GET", "/api/users/me", {json_reply(200, std::move(body))});
}

void FakeRemoteService::set_billing_overview(std::string body) {
  script("GET", "/api/users/billing/overview", {json_reply(200, std::move(body))});
}

void FakeRemoteService::set_overview(std::string body) {
  script("GET", "/v1/overview", {json_reply(200, std::move(body))});
}

std::vector<RecordedRequest> FakeRemoteService::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& request : server_.requests()) {
    if (request.path() == path) out.push_back(std::move(request));
  }
  return out;
}

}  // namespace pelm::fakes
