/*
 * Answers job and capability requests from memory, over a loopback HTTP server. No routes are
 * registered here: the server's fallback handler hands requests to State::answer, which serves
 * scripted replies first and otherwise reads or changes the job map. Tests change the same state
 * from their own threads, so both sides take its mutex. A route that a test registers through
 * server() is matched earlier and bypasses this state, scripted replies included.
 */
#include "fakes/fake_gateway.hpp"

#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace pelm::fakes {
namespace {

using nlohmann::json;

Reply json_reply(int status, const json& value) {
  return Reply::text(status, value.dump(), "application/json");
}

}  // namespace

struct FakeGateway::State {
  mutable std::mutex mutex;  // guards everything below
  std::string capabilities = R"({"models":[]})";
  // The transparent comparator lets job_status look up a string_view without building a string.
  std::map<std::string, json, std::less<>> jobs;
  std::size_t next_job = 1;
  std::deque<Reply> scripted;

  Reply answer(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    // A scripted reply replaces the whole handling: a POST /v1/jobs answered this way creates no
    // job and uses up no job number.
    if (!scripted.empty()) {
      Reply reply = std::move(scripted.front());
      scripted.pop_front();
      return reply;
    }
    const std::string path = request.path();
    if (request.method == "GET" && path == "/v1/capabilities") {
      return Reply::text(200, capabilities, "application/json");
    }
    if (request.method == "POST" && path == "/v1/jobs") {
      json input = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
      const std::string id = "job-" + std::to_string(next_job++);
      json job = {{"id", id}, {"input", std::move(input)}, {"status", "queued"}};
      jobs[id] = job;
      return json_reply(200, job);
    }
    static constexpr std::string_view kJobs = "/v1/jobs/";
    if (!path.starts_with(kJobs)) return Reply::text(404, "not found");
    std::string_view rest = std::string_view(path).substr(kJobs.size());
    bool cancel = false;
    if (rest.ends_with("/cancel")) {
      cancel = true;
      rest.remove_suffix(std::string_view("/cancel").size());
    }
    // Checked before decoding, so only literal slashes count: "a%2Fb/cancel" loses its suffix,
    // passes as "a%2Fb" and finds job "a/b", while "a/b" gets 404.
    if (rest.find('/') != std::string_view::npos) return Reply::text(404, "not found");
    const auto job = jobs.find(percent_decode(rest, false));
    if (job == jobs.end()) return Reply::text(404, "job not found");
    if (cancel && request.method == "POST") {
      job->second["status"] = "cancelled";
      return json_reply(200, job->second);
    }
    if (!cancel && request.method == "GET") return json_reply(200, job->second);
    // Reached only for a job that exists, such as a GET on its cancel path; an unknown id has
    // already got 404.
    return Reply::text(405, "method not allowed");
  }
};

FakeGateway::FakeGateway() : state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  // The lock keeps the state alive while a request is being answered.
  server_.otherwise([weak](const RecordedRequest& request) {
    if (auto state = weak.lock()) return state->answer(request);
    return Reply::text(503, "gone");
  });
}

FakeGateway::~FakeGateway() = default;

std::string FakeGateway::base_url() const {
  return server_.url("/");
}

void FakeGateway::set_capabilities(std::string json_text) {
  std::lock_guard lock(state_->mutex);
  state_->capabilities = std::move(json_text);
}

void FakeGateway::add_job(std::string id, std::string status) {
  std::lock_guard lock(state_->mutex);
  json job = {{"id", id}, {"input", nullptr}, {"status", std::move(status)}};
  state_->jobs[std::move(id)] = std::move(job);
}

std::string FakeGateway::job_status(std::string_view id) const {
  std::lock_guard lock(state_->mutex);
  const auto job = state_->jobs.find(id);
  if (job == state_->jobs.end()) return {};
  return job->second.value("status", std::string());
}

void FakeGateway::fail_next(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->scripted.push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeGateway::requests() const {
  return server_.requests();
}

FakeHttpServer& FakeGateway::server() {
  return server_;
}

}  // namespace pelm::fakes
