/*
 * Runs list_models, get_model_contract and fetch_contracts_concurrently against a fake service on
 * a clock the tests move by hand. The fixture seeds cache files, reads them back and compares them
 * with the requests the service recorded, so a test can tell a fresh copy from a revalidated,
 * replaced or stale one. Single calls are run to their end on the spot, while the tests that watch
 * a fetch in progress first make a client with threaded_client() and then launch the fetch with
 * start(). Gates hold answers back there, which lets a test look at the requests in flight before
 * it lets them finish.
 */
#include "sdk/models.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.hpp"
#include "fakes/run_task.hpp"
#include "net/runtime.hpp"
#include "sdk/cache.hpp"
#include "sdk/remote_test_support.hpp"

namespace pelm::sdk {
namespace {

namespace fs = std::filesystem;
using fakes::json_reply;
using fakes::Reply;
using testing::J;
using testing::kTestEpochSeconds;

// Without the query: the fake service finds requests by path alone, while the recorded target
// still carries "?include=pricing".
constexpr std::string_view kCatalogPath = "/v1/key/models";

// The catalog's model ids, or the error's display text.
std::string ids_or_error(const SdkResult<ModelCatalogResult>& result) {
  // Errors and ids share one string so that a table can state either outcome in one field. An
  // empty catalog gives "", and two models give "m2,m3".
  if (!result) return result.error().display();
  std::string out;
  for (const PelmModel& model : result->models)
    out += (out.empty() ? "" : ",") + model.id;
  return out;
}

// The tag is passed with its quotes, as it stands in the header; the body stays empty.
Reply not_modified(std::string etag) {
  Reply reply;
  reply.status = 304;
  reply.headers.emplace_back("ETag", std::move(etag));
  return reply;
}

// Waits (polling) until `done` holds; false after 20 s.
bool eventually(const std::function<bool()>& done) {
  // The steady clock runs on in real time, whatever time the test has set for the client.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The helpers take the client as an argument because the tests differ in credential, attempts,
// base URL and threads; the cache folder under root_ is the same for them all.
class Models : public testing::RemoteClientTest {
 protected:
  SdkResult<ModelCatalogResult> list(const SdkClient& client, bool force = false) {
    // The outer value() unwraps what run_task gives back. A failure of the call itself stays
    // inside the SdkResult for the test to look at.
    return fakes::run_task(list_models(client, force)).value();
  }
  SdkResult<PelmModelContract> contract(const SdkClient& client, std::string id,
                                        bool force = false) {
    return fakes::run_task(get_model_contract(client, std::move(id), force)).value();
  }
  std::optional<PelmCacheDocument> catalog_file() const {
    return read_models_cache(root_ / "cache");
  }
  // The age counts back from kTestEpochSeconds, not from the clock's present time, so it holds
  // only while the test has not called set_now. An age of 120 gives 1704067080; a negative age
  // lies in the future.
  void seed_catalog(std::int64_t age_seconds, std::string etag, std::string value) {
    PelmCacheDocument document;
    document.etag = std::move(etag);
    document.fetched_at = static_cast<std::uint64_t>(kTestEpochSeconds - age_seconds);
    document.value = J(value);
    ASSERT_TRUE(write_models_cache(root_ / "cache", document));
  }
  // "slow" (held by `gate` until it opens), `fast` quick contracts "f0".., then "broken"
  // answered with `broken_status`: the ids in that order.
  std::vector<std::string> hold_one_contract(fakes::Gate& gate, int fast, int broken_status) {
    // Completes an object that the callers below have opened with its id: {"id":"f0" and this text
    // make {"id":"f0","operations":[...]}.
    const std::string operations = R"(,"operations":[{"operation":"o","path":"/p"}]})";
    service_.set_contract("slow", {R"({"id":"slow")" + operations, "", {}, gate});
    std::vector<std::string> ids{"slow"};
    for (int i = 0; i < fast; ++i) {
      const std::string id = "f" + std::to_string(i);
      service_.set_contract(id, {R"({"id":")" + id + "\"" + operations});
      ids.push_back(id);
    }
    // Has no body, since the outcome rests on the status alone. It stands last in the list, so it
    // is reached only if the fetch moves on while "slow" is held.
    service_.set_contract("broken", {"", "", {}, {}, broken_status});
    ids.push_back("broken");
    return ids;
  }

  // A client whose blocking work runs on the pool of threads of its own (made anew), on which
  // start() runs the test's fetches.
  SdkClient threaded_client(std::uint32_t max_attempts = 2) {
    // Replaces the runtime of an earlier call, so call this before start() and not again while a
    // fetch is running.
    threads_.emplace(fakes::kThreadedRuntime);
    SdkClient out = client("sk-test", max_attempts);
    // The client points into threads_ from here on and must not be used after that runtime is
    // gone.
    out.blocking = &threads_->blocking_pool();
    return out;
  }
  // Starts `task` on a strand of those threads and hands back its future.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    // The strand keeps the steps of the task from running at the same time on several threads. The
    // fetch holds its client by reference, so the test must keep the client alive until the future
    // is ready.
    return boost::asio::co_spawn(boost::asio::make_strand(threads_->executor()), std::move(task),
                                 boost::asio::use_future);
  }

  // Being a member of the derived class, it is destroyed before service_, clock_ and console_ of
  // the base, which the client uses from these threads.
  std::optional<net::Runtime> threads_;
};

TEST_F(Models, CatalogIsServedFreshRevalidatedAndReplaced) {
  service_.set_catalog(R"({"data":[{"id":"m1"}]})", "\"e1\"");
  const SdkClient client = this->client();

  auto first = list(client);
  EXPECT_EQ(ids_or_error(first), "m1");
  // The answer came from the service, although it has been written to the file by now.
  EXPECT_FALSE(first->from_cache);
  auto stored = catalog_file();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->etag, "\"e1\"");
  EXPECT_EQ(stored->fetched_at, static_cast<std::uint64_t>(kTestEpochSeconds));
  EXPECT_EQ(stored->value, J(R"({"data":[{"id":"m1"}]})"));

  set_now(kTestEpochSeconds + 30);
  auto fresh = list(client);
  EXPECT_EQ(ids_or_error(fresh), "m1");
  EXPECT_TRUE(fresh->from_cache);
  EXPECT_EQ(service_.requests_to(kCatalogPath).size(), 1u);

  // 61 s after the fetch the document is past its time to live, so the second request goes out,
  // this time with the stored tag.
  set_now(kTestEpochSeconds + 61);
  auto revalidated = list(client);
  EXPECT_EQ(ids_or_error(revalidated), "m1");
  EXPECT_FALSE(revalidated->from_cache);
  auto requests = service_.requests_to(kCatalogPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("if-none-match"), std::nullopt);
  EXPECT_EQ(requests[1].header("if-none-match"), "\"e1\"");
  EXPECT_EQ(requests[1].target, "/v1/key/models?include=pricing");
  stored = catalog_file();
  // Revalidation moves fetchedAt forward to the present time and keeps the tag.
  EXPECT_EQ(stored->fetched_at, static_cast<std::uint64_t>(kTestEpochSeconds + 61));
  EXPECT_EQ(stored->etag, "\"e1\"");

  // Fresh again from the revalidation on; then a changed catalog replaces the document.
  set_now(kTestEpochSeconds + 61 + 59);
  // The age is 120 - 61 = 59 s, still fresh. Counted from the first fetch it would be 120 s, and a
  // third request would show in the next check.
  EXPECT_EQ(ids_or_error(list(client)), "m1");
  EXPECT_EQ(service_.requests_to(kCatalogPath).size(), 2u);
  service_.set_catalog(R"({"data":[{"id":"m2"},{"id":"m3"}]})", "\"e2\"");
  // 139 s after the renewal, so the service is asked again and its new tag and text take the place
  // of the old ones.
  set_now(kTestEpochSeconds + 200);
  EXPECT_EQ(ids_or_error(list(client)), "m2,m3");
  stored = catalog_file();
  EXPECT_EQ(stored->etag, "\"e2\"");
  EXPECT_EQ(stored->fetched_at, static_cast<std::uint64_t>(kTestEpochSeconds + 200));
  EXPECT_EQ(fs::directory_entry(root_ / "cache").exists(), true);
  // Nothing else may lie in the folder: a file left behind by replacing the document would fail
  // here.
  for (const auto& entry : fs::directory_iterator(root_ / "cache")) {
    EXPECT_TRUE(entry.path().filename() == "models.json" || entry.path().filename() == "contracts")
        << entry.path();
  }
}

// Each case gets an empty cache folder and a fake service of its own, so neither documents nor
// request counts carry over. The clock stays at kTestEpochSeconds throughout, which is what makes
// the ages exact.
TEST_F(Models, CatalogOutcomes) {
  struct Cached {
    std::int64_t age;  // seconds; negative: fetched in the future
    std::string etag;
    std::string value = R"({"data":[{"id":"cached"}]})";
  };
  struct Case {
    const char* name;
    std::optional<Cached> cached;
    bool force;
    std::optional<Reply> reply;  // none: the service cannot be reached
    // A text that ends in ": " is compared as a prefix; any other must match in full.
    std::string result;
    // Requests that reached the fake service; 0 as well when the client was pointed at a closed
    // port.
    std::size_t requests;
    // Compared only when a request arrived; none means the header must be absent.
    std::optional<std::string> if_none_match = std::nullopt;
    // fetchedAt of the document afterwards, as an age; none: no document
    std::optional<std::int64_t> stored_age = std::nullopt;
  };
  // The edge of the time to live shows in these rows: a copy of age 60 is already asked about
  // again, one of age 5 is not. The row with status 500 expects one request although the client
  // may make two attempts, so that status is not retried.
  const Case cases[] = {
      {"304 without a cached copy",
       {},
       false,
       not_modified("\"x\""),
       "PelmAPI response error: catalog_304_without_cache",
       1},
      {"304 without a cached copy, forced",
       {},
       true,
       not_modified("\"x\""),
       "PelmAPI response error: catalog_304_without_cache",
       1},
      {"unreachable: the stale copy", Cached{120, "\"e\""}, false, std::nullopt, "cached", 0,
       std::nullopt, 120},
      {"unreachable and forced: the failure", Cached{120, "\"e\""}, true, std::nullopt,
       "PelmAPI transport error: ", 0, std::nullopt, 120},
      {"an error status is never covered", Cached{120, "\"e\""}, false,
       json_reply(500, R"({"message":"down"})"), "PelmAPI HTTP 500: down", 1, "\"e\"", 120},
      {"forced over a fresh copy revalidates it", Cached{10, "\"e\""}, true, not_modified("\"e\""),
       "cached", 1, "\"e\"", 0},
      {"a catalog under models",
       {},
       false,
       json_reply(200, R"({"models":[{"id":"a"}]})"),
       "a",
       1,
       std::nullopt,
       0},
      {"data that is no array",
       {},
       false,
       json_reply(200, R"({"data":{},"models":[{"id":"a"}]})"),
       "PelmAPI response error: model_catalog_array_missing",
       1},
      {"an entry without id",
       {},
       false,
       json_reply(200, R"({"data":[{"name":"a"}]})"),
       "PelmAPI response error: ",
       1},
      {"fetched in the future counts as fresh", Cached{-1000, "\"e\""}, false, std::nullopt,
       "cached", 0, std::nullopt, -1000},
      {"an empty tag is not sent", Cached{60, ""}, false, json_reply(200, R"({"data":[]})"), "", 1,
       std::nullopt, 0},
      {"a tag that cannot be sent: the stale copy", Cached{600, "a\nb"}, false,
       json_reply(200, R"({"data":[]})"), "cached", 0, std::nullopt, 600},
      {"a tag that cannot be sent, forced", Cached{600, "a\nb"}, true,
       json_reply(200, R"({"data":[]})"), "cache_etag_invalid", 0, std::nullopt, 600},
      {"a fresh copy without the array fails without a request", Cached{5, "", R"({"x":1})"}, false,
       json_reply(200, R"({"data":[]})"), "PelmAPI response error: model_catalog_array_missing", 0,
       std::nullopt, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a case that starts with no cached copy would find the document of the case
    // before it.
    fs::remove_all(root_ / "cache");
    fakes::FakeRemoteService service;
    if (c.reply) service.script("GET", std::string(kCatalogPath), {*c.reply});
    if (c.cached) seed_catalog(c.cached->age, c.cached->etag, c.cached->value);
    // With no reply the client gets an address where nothing listens, so the exchange itself fails
    // instead of ending in a status.
    const SdkClient client =
        this->client("sk-test", 2, c.reply ? service.base_url() : closed_base_url());

    const std::string result = ids_or_error(list(client, c.force));
    if (c.result.ends_with(": ")) {
      EXPECT_TRUE(result.starts_with(c.result)) << result;
    } else {
      EXPECT_EQ(result, c.result);
    }
    const auto requests = service.requests_to(kCatalogPath);
    EXPECT_EQ(requests.size(), c.requests);
    if (!requests.empty()) {
      EXPECT_EQ(requests[0].header("if-none-match"), c.if_none_match);
    }
    const auto stored = catalog_file();
    EXPECT_EQ(stored.has_value(), c.stored_age.has_value());
    if (stored && c.stored_age) {
      // A stored age of 120 means the document was left as seeded; 0 means it was written or
      // renewed during the call.
      EXPECT_EQ(stored->fetched_at, static_cast<std::uint64_t>(kTestEpochSeconds - *c.stored_age));
    }
  }
}

TEST_F(Models, CatalogWriteFailureIsReturned) {
  service_.set_catalog(R"({"data":[{"id":"m1"}]})");
  // A folder with something in it stands where the file belongs, so the file cannot be put in its
  // place. Unlike permission bits, this also holds when the tests run as root.
  fs::create_directories(root_ / "cache" / "models.json" / "in-the-way");
  auto result = list(client());
  // The service did answer with a catalog, yet the failed write makes the whole call fail.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), SdkError::Kind::Cache);
}

TEST_F(Models, ContractIdIsTrimmedEncodedAndCachedByItsOwnFile) {
  service_.set_contract(
      "a b/c", {R"({"id":"a b/c","operations":[{"operation":"run","path":"/r"}]})", "\"c1\""});
  const SdkClient client = this->client();

  // The blanks around the id are trimmed before the path and the cache file are derived from it;
  // the space and the slash inside it stay.
  auto fetched = contract(client, "  a b/c\t");
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_EQ(fetched->operations.at(0).operation, "run");
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // (the HTTP client writes percent escapes in lower case)
  EXPECT_EQ(ascii::to_lower(requests[0].target), "/v1/key/models/a+b%2fc/contract");
  EXPECT_EQ(service_.contract_requests(), std::vector<std::string>{"a b/c"});
  auto stored = read_contract_cache(root_ / "cache", "a b/c");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->etag, "\"c1\"");
  // The cache reader does not trim: the document is filed under the trimmed id, and only that id
  // finds it.
  EXPECT_FALSE(read_contract_cache(root_ / "cache", "  a b/c\t"));

  for (const char* blank : {"", " \t "}) {
    EXPECT_EQ(contract(client, blank).error(), SdkError::invalid_configuration("model_required"));
  }
  // Still the one request from above: blank ids are turned down before anything is sent.
  EXPECT_EQ(service_.requests().size(), 1u);
}

TEST_F(Models, ContractFollowsItsOwnTimeToLive) {
  service_.set_contract(
      "m1", {R"({"id":"m1","operations":[{"operation":"run","path":"/r"}]})", "\"c1\""});
  service_.set_contract("empty", {R"({"id":"empty","operations":[]})"});
  const SdkClient client = this->client();

  ASSERT_TRUE(contract(client, "m1"));
  // 299 s is the last fresh second of a contract; at 300 s the next call revalidates it with the
  // stored tag.
  set_now(kTestEpochSeconds + 299);
  ASSERT_TRUE(contract(client, "m1"));
  EXPECT_EQ(service_.contract_requests().size(), 1u);
  set_now(kTestEpochSeconds + 300);
  ASSERT_TRUE(contract(client, "m1"));
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("if-none-match"), "\"c1\"");
  EXPECT_EQ(read_contract_cache(root_ / "cache", "m1")->fetched_at,
            static_cast<std::uint64_t>(kTestEpochSeconds + 300));

  // An operations array that is present but empty counts as missing, and the rejected answer must
  // not reach the cache.
  EXPECT_EQ(contract(client, "empty").error(),
            SdkError::response("model_contract_operations_missing"));
  EXPECT_FALSE(read_contract_cache(root_ / "cache", "empty"));

  // Answers 304 whatever the request holds. With no document for "gone" there is nothing to
  // confirm, so the call has to fail.
  service_.on("GET", "/v1/key/models/gone/contract",
              [](const fakes::RecordedRequest&) { return not_modified("\"g\""); });
  EXPECT_EQ(contract(client, "gone", true).error(),
            SdkError::response("contract_304_without_cache"));
}

TEST_F(Models, ContractsAreFetchedTwelveAtATime) {
  // Holds every answer back, so the number of requests in flight can climb until the client itself
  // stops launching more.
  fakes::Gate held;
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "m" + std::to_string(i);
    service_.set_contract(
        id,
        {R"({"id":")" + id + R"(","operations":[{"operation":"o","path":"/p"}]})", "", {}, held});
    ids.push_back(id);
  }
  // Two repeats at the end: 22 ids go in, but 20 requests and 20 outcomes are expected.
  ids.push_back("m3");
  ids.push_back("m0");

  SdkClient client = threaded_client();
  auto done = start(fetch_contracts_concurrently(client, ids, false));

  ASSERT_TRUE(eventually([&] { return service_.contract_requests().size() == 12; }));
  EXPECT_EQ(service_.contracts_in_flight(), 12u);
  held.open();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto outcomes = done.get();

  // The peak over the whole run, so it also catches a thirteenth request that slipped in after the
  // gate opened.
  EXPECT_EQ(service_.max_contracts_in_flight(), 12u);
  ASSERT_EQ(outcomes.size(), 20u);
  std::set<std::string> answered;
  for (const auto& [id, result] : outcomes) {
    EXPECT_TRUE(result) << id;
    answered.insert(id);
  }
  EXPECT_EQ(answered.size(), 20u);
  auto requested = service_.contract_requests();
  std::sort(requested.begin(), requested.end());
  // Equal neighbours after sorting would mean that a contract was requested twice.
  EXPECT_EQ(std::adjacent_find(requested.begin(), requested.end()), requested.end());
  EXPECT_EQ(requested.size(), 20u);
}

TEST_F(Models, ContractOutcomesComeInTheOrderTheyFinish) {
  fakes::Gate slow_gate;
  // Makes 1 + 13 + 1 = 15 ids, more than the twelve that run at once, so the last ones need places
  // freed by others while "slow" keeps its own.
  const auto ids = hold_one_contract(slow_gate, 13, 503);

  // One attempt only: a retry of the 503 would add a request, and the count awaited below could be
  // overshot.
  SdkClient client = threaded_client(1);
  auto done = start(fetch_contracts_concurrently(client, ids, false));

  // Everything but the held contract is answered and stored before it is let go.
  ASSERT_TRUE(eventually([&] {
    if (service_.contract_requests().size() != ids.size()) return false;
    for (int i = 0; i < 13; ++i) {
      // The request count alone is not enough, since a contract may be answered and not yet
      // stored; its file shows that the write is done.
      if (!fs::exists(contract_cache_path(root_ / "cache", "f" + std::to_string(i)))) return false;
    }
    return service_.contracts_in_flight() == 1;
  }));
  slow_gate.open();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto outcomes = done.get();

  ASSERT_EQ(outcomes.size(), ids.size());
  // First in the list and last to finish, so the outcomes follow the finish and not the order of
  // the ids.
  EXPECT_EQ(outcomes.back().first, "slow");
  EXPECT_TRUE(outcomes.back().second);
  for (const auto& [id, result] : outcomes) {
    if (id == "broken") {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().status(), 503);
    } else {
      EXPECT_TRUE(result) << id;
    }
  }
}

// Each fetched contract is handed on once, on the blocking pool, while requests are still in
// flight; a failure is not handed on.
TEST_F(Models, FetchedContractsAreHandedOnWhileTheFetchGoesOn) {
  fakes::Gate slow_gate;
  const auto ids = hold_one_contract(slow_gate, 30, 404);

  SdkClient client = threaded_client(1);
  std::mutex mutex;
  // A multiset, so a contract handed on twice would show up as an extra element.
  std::multiset<std::string> handed;  // guarded by mutex
  // Captures the test's locals by reference and runs on pool threads, hence the lock; the locals
  // must outlive the fetch.
  const auto on_fetched = [&](const std::string& id, const PelmModelContract& contract) {
    EXPECT_TRUE(threads_->blocking_pool().get_executor().running_in_this_thread());
    EXPECT_EQ(contract.id, id);
    std::lock_guard lock(mutex);
    handed.insert(id);
  };
  auto done = start(
      fetch_contracts_concurrently(client, ids, false, ContractCacheWrite::kCaller, on_fetched));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    // All 30 quick contracts have been handed on while "slow" is still unanswered, so handing on
    // does not wait for the end of the fetch.
    return handed.size() == 30 && service_.contracts_in_flight() == 1;
  }));
  slow_gate.open();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(done.get().size(), ids.size());

  std::multiset<std::string> expected(ids.begin(), ids.end());
  // The failed contract is taken out, which leaves "slow" and the 30 quick ones, each once.
  expected.erase("broken");
  std::lock_guard lock(mutex);
  EXPECT_EQ(handed, expected);
}

// More contracts than fetchers: the documents read ahead of their turn still go each with
// its own request. Every third model has no file, every other one's entity tag is still current
// (304: the cached contract), the rest changed (200: the new one).
TEST_F(Models, RevalidatedContractsSendTheirOwnEntityTags) {
  // The operation name marks where a contract came from: "cached-" is the text of the file,
  // "fresh-" that of the service.
  const auto contract_text = [](const std::string& id, std::string_view operation) {
    return R"({"id":")" + id + R"(","operations":[{"operation":")" + std::string(operation) +
           R"(","path":"/p"}]})";
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) {
    const std::string id = "m" + std::to_string(i);
    const std::string tag = "\"t" + std::to_string(i) + "\"";
    const bool current = i % 2 == 0;
    // For m2 the file and the service share the tag "t2", so the answer is 304 and the cached text
    // counts. For m1 the file has "t1" and the service "new", so the new text comes. m0 and m3
    // have no file and send no tag.
    service_.set_contract(id, {contract_text(id, "fresh-" + id), current ? tag : "\"new\"",
                               std::chrono::milliseconds(5)});
    if (i % 3 != 0) {
      PelmCacheDocument cached;
      // fetched_at is not set here: the fetch below is forced, so the age of the document plays no
      // part.
      cached.etag = tag;
      cached.value = J(contract_text(id, "cached-" + id));
      ASSERT_TRUE(write_contract_cache(root_ / "cache", id, cached));
    }
    ids.push_back(id);
  }

  SdkClient client = threaded_client();
  auto done = start(fetch_contracts_concurrently(client, ids, true));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto outcomes = done.get();

  ASSERT_EQ(outcomes.size(), ids.size());
  for (const auto& [id, result] : outcomes) {
    // Outcomes arrive in the order they finish, so the number is read back from the id ("m17"
    // gives 17) rather than from the position.
    const int i = std::stoi(id.substr(1));
    ASSERT_TRUE(result) << id;
    const bool confirmed = i % 3 != 0 && i % 2 == 0;
    EXPECT_EQ(result->operations.at(0).operation, (confirmed ? "cached-" : "fresh-") + id);
  }
  for (const fakes::RecordedRequest& request : service_.requests()) {
    // "/v1/key/models/m<i>/contract"
    const std::string_view prefix = "/v1/key/models/m";
    // stoi stops at the slash: "17/contract" gives 17.
    const int i = std::stoi(request.target.substr(prefix.size()));
    // The tag is expected for odd numbers too. It is out of date there, but the client learns that
    // only from the answer.
    const auto expected =
        i % 3 != 0 ? std::optional("\"t" + std::to_string(i) + "\"") : std::nullopt;
    EXPECT_EQ(request.header("if-none-match"), expected) << request.target;
  }
  EXPECT_EQ(service_.requests().size(), ids.size());
  EXPECT_LE(service_.max_contracts_in_flight(), 12u);
}

// The caller cancels the fetch after 0, 1, 2... trips through the queue of a runtime whose
// executor never runs anything inline, so that the cancellation comes after the fetch has
// launched its fetchers but before they run, and while they work: the fetch always ends as
// cancelled, and nothing escapes the runtime.
TEST_F(Models, ACancelledFetchEndsAsCancelledWhenEverTheCancellationComes) {
  // The contracts are held until the test ends: every fetch is cancelled before its answer.
  fakes::Gate held;
  // Opens the gate on every way out of the test, a failed ASSERT included, so no answer stays
  // held. It is declared after the gate it refers to and therefore destroyed before it.
  const struct OpenedAtTheEnd {
    const fakes::Gate& gate;
    ~OpenedAtTheEnd() { gate.open(); }
  } opened_at_the_end{held};
  for (const int models : {3, 20}) {  // fewer than the fetchers, and more (the reader runs too)
    std::vector<std::string> ids;
    for (int i = 0; i < models; ++i) {
      const std::string id = "c" + std::to_string(i);
      service_.set_contract(id, {R"({"id":")" + id + R"(","operations":[]})", "", {}, held});
      ids.push_back(id);
    }
    const SdkClient client = this->client();
    for (int turns = 0; turns < 10; ++turns) {
      // A new context for each run, so no handler of an earlier cancelled fetch can take a turn in
      // this one.
      boost::asio::io_context io;
      const auto never =
          boost::asio::require(io.get_executor(), boost::asio::execution::blocking.never);
      boost::asio::cancellation_signal cancel;
      bool ended = false;
      std::exception_ptr ended_with;
      std::vector<ContractOutcome> outcomes;
      // Launched as a parallel group's one operation, which passes the cancellation on at once
      // (the fetch has begun before the first trip ends).
      boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(never, fetch_contracts_concurrently(client, ids, false),
                                boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_all(),
                      boost::asio::bind_cancellation_slot(
                          cancel.slot(), [&](std::array<std::size_t, 1>, std::exception_ptr error,
                                             std::vector<ContractOutcome> result) {
                            ended = true;
                            ended_with = error;
                            outcomes = std::move(result);
                          }));
      // Each level posts the next, so the signal comes after turns + 1 trips: with 2, the handlers
      // run with left at 2, 1 and 0, and the last one emits. The function refers to itself by
      // reference and has to stay alive while the context runs.
      std::function<void(int)> emit_after = [&](int left) {
        boost::asio::post(io, [&, left] {
          if (left == 0) {
            cancel.emit(boost::asio::cancellation_type::terminal);
          } else {
            emit_after(left - 1);
          }
        });
      };
      emit_after(turns);
      // Returns as soon as no work is left, so the 20 s only bound a fetch that hangs. An
      // exception thrown out of a handler would surface here and fail the test.
      io.run_for(std::chrono::seconds(20));
      ASSERT_TRUE(ended) << models << " models, " << turns << " turns";
      // Ended by the cancellation: before the requests, as cancelled; during them, with every
      // request failed.
      if (ended_with) {
        // Set when the fetch ended by throwing; the only exception accepted is the one for an
        // aborted operation.
        EXPECT_TRUE(fakes::is_operation_aborted(ended_with)) << models << " models, " << turns;
      } else {
        for (const auto& [id, contract] : outcomes) {
          EXPECT_FALSE(contract) << id << ", " << models << " models, " << turns << " turns";
        }
      }
    }
  }
}

// An empty list must end at once with no outcomes, even when forced, instead of waiting for a
// fetcher that has nothing to do.
TEST_F(Models, NoIdsNoRequests) {
  const SdkClient client = this->client();
  auto outcomes = fakes::run_task(fetch_contracts_concurrently(client, {}, true)).value();
  EXPECT_TRUE(outcomes.empty());
  EXPECT_EQ(service_.requests().size(), 0u);
}

}  // namespace
}  // namespace pelm::sdk
