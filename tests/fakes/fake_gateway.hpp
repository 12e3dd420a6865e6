#pragma once
// A loopback inference gateway for tests, on FakeHttpServer: it keeps jobs in memory and
// answers the gateway's routes the way a well-behaved gateway would, unless a reply was
// scripted for the next request.
//
//   GET  /v1/capabilities         -> the capabilities document (set_capabilities)
//   POST /v1/jobs                 -> a new job "job-<n>" with the body as its "input":
//                                    {"id": ..., "input": ..., "status": "queued"}
//   GET  /v1/jobs/<id>            -> the job, or 404 "job not found" (plain text)
//   POST /v1/jobs/<id>/cancel     -> the job with status "cancelled", or 404
//
// The id segment is percent-decoded before the job is looked up, so an id holding "/" reaches
// its job only when the client encoded it as one segment. Every request is recorded.
//
// Thread safety: may be shared between threads (its state has a lock; handlers run on the
// server's thread).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_http_server.hpp"

namespace pelm::fakes {

class FakeGateway {
 public:
  FakeGateway();
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // "http://127.0.0.1:<port>/": the base URL a client is built with.
  std::string base_url() const;

  // The body of GET /v1/capabilities (JSON text); {"models": []} until set.
  void set_capabilities(std::string json_text);
  // Enters a job with this id and status text, with a null input.
  void add_job(std::string id, std::string status);
  // The status text of a job; empty when there is none.
  std::string job_status(std::string_view id) const;

  // The next request, whatever its route, gets `reply` instead (one reply per call, in order).
  void fail_next(Reply reply);

  std::vector<RecordedRequest> requests() const;
  FakeHttpServer& server();

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeHttpServer server_;  // stops before the state goes
};

}  // namespace pelm::fakes
