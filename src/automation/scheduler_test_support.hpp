#pragma once
// Test helpers: a scheduler over a real runtime (database, storage root, package registry) on a
// multi-threaded executor, with a scripted invoker in place of the remote service. Ticks are run
// by the test, one at a time.
//
// Thread safety: the scripted invoker is called from the scheduler's threads and keeps its
// record and answer behind a mutex; the fixture is for the test's thread.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "automation/scheduler.hpp"
#include "base/files.hpp"
#include "base/thread_annotations.hpp"
#include "json/json.hpp"
#include "net/runtime.hpp"
#include "packages/builtins.hpp"
#include "service/generation_ops.hpp"
#include "service/package_ops.hpp"
#include "service/project_ops.hpp"
#include "service/runtime.hpp"
#include "service/runtime_test_support.hpp"
#include "store/generation.hpp"
#include "store/workbench_runs.hpp"

namespace pelm::automation::testing {

namespace asio = boost::asio;
using json::Value;
using namespace std::chrono_literals;

// Stands in for the remote invocation: records every request, answers from `answer` (by
// default a result whose response is {"ok": true}), and while held keeps every call waiting.
class ScriptedInvoker {
 public:
  using Answer = std::function<Result<records::PelmInvokeResult>(const InvokeRequest&)>;

  Invoker invoker() {
    return [this](std::shared_ptr<const service::DesktopServiceRuntime>, InvokeRequest request,
                  sdk::InvokeProgressSink) { return call(std::move(request)); };
  }

  void set_answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  void fail_with(std::string error) {
    set_answer([error](const InvokeRequest&) -> Result<records::PelmInvokeResult> {
      return pelm::fail(error);
    });
  }
  // Forgets the calls and the answer and opens.
  void reset() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    answer_ = {};
    about_to_leave_ = {};
    held_ = false;
    peak_ = 0;
  }
  // Runs `then` once, when the next request is about to leave (before the host's last look).
  void when_about_to_leave(std::function<void()> then) {
    std::lock_guard lock(mutex_);
    about_to_leave_ = std::move(then);
  }
  void hold() { held_ = true; }
  void release() { held_ = false; }

  std::vector<InvokeRequest> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int active() const { return active_; }
  int peak() const { return peak_; }

  // Waits (up to a minute, so that a broken scheduler fails instead of hanging) until `active`
  // calls are waiting at once.
  bool wait_for_active(int active) const {
    for (int i = 0; i < 60000 && active_ != active; ++i)
      std::this_thread::sleep_for(1ms);
    return active_ == active;
  }

  static records::PelmInvokeResult result_with(Value response) {
    records::PelmInvokeResult result;
    result.model = "answered-model";
    result.kind = "answered-kind";
    result.operation.operation = "generate";
    result.operation.path = "/v1/generate";
    result.response = std::move(response);
    return result;
  }

 private:
  asio::awaitable<Result<records::PelmInvokeResult>> call(InvokeRequest request) {
    // What happens as the request is about to leave, then the host's last look: a request it
    // stops is never sent, nor on record.
    std::function<void()> about_to_leave;
    {
      std::lock_guard lock(mutex_);
      about_to_leave = std::exchange(about_to_leave_, {});
    }
    if (about_to_leave) about_to_leave();
    if (request.before_send) {
      const sdk::SendAttempt first;  // a local: no braced temporary inside co_await
      if (auto go = co_await request.before_send(first); !go)
        co_return pelm::fail(go.error().message());
    }
    // The call is on record before it counts as active: a test that saw it active reads it.
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(request);
      answer = answer_;
    }
    struct Active {
      explicit Active(ScriptedInvoker& self) : self(self) {
        const int now = ++self.active_;
        int peak = self.peak_;
        while (now > peak && !self.peak_.compare_exchange_weak(peak, now)) {
        }
      }
      ~Active() { --self.active_; }
      ScriptedInvoker& self;
    } active(*this);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (held_) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (!answer) co_return result_with(Value{{"ok", true}});
    co_return answer(request);
  }

  mutable Mutex mutex_;
  std::vector<InvokeRequest> calls_ GUARDED_BY(mutex_);
  Answer answer_ GUARDED_BY(mutex_);
  std::function<void()> about_to_leave_ GUARDED_BY(mutex_);
  std::atomic<bool> held_{false};
  std::atomic<int> active_{0};
  std::atomic<int> peak_{0};
};

// A new slot of `project`, ready, with `input`.
inline records::GenerationSlotSave ready_slot(const std::string& project,
                                              const std::string& capability, Value input) {
  records::GenerationSlotSave save;
  save.project_id = project;
  save.definition_id = "definition";
  save.instance_key = "instance";
  save.capability = capability;
  save.object_binding = Value::object();
  save.input = std::move(input);
  save.prompt = Value::object();
  save.references = Value::array();
  save.readiness_status = "ready";
  return save;
}

// The names of this process's threads.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    auto name = files::read_file(task.path() / "comm", 64);
    if (name) names.push_back(name->substr(0, name->find('\n')));
  }
  return names;
}

class SchedulerFixture : public service::testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    if (HasFatalFailure()) return;
    scheduler_client_ = service::register_desktop_client(*runtime_);
    runtime_->model_metadata.bundle = catalog();
    scheduler_ = make_scheduler();
  }
  void TearDown() override {
    invoker_.release();
    if (scheduler_) scheduler_->stop();
  }
  // The runtime's blocking pool (the base's) outlives io_, and its threads post their results
  // back to io_: stop io_, then let the pool's threads finish before io_ is destroyed.
  ~SchedulerFixture() override {
    io_.stop();
    pool_.join();
  }

  std::unique_ptr<AutoGenerationScheduler> make_scheduler() {
    SchedulerOptions options{
        .invoke = invoker_.invoker(), .tick_period = kTickPeriod, .permit_poll = 1ms};
    return std::make_unique<AutoGenerationScheduler>(io_.executor(), runtime_, scheduler_client_,
                                                     std::move(options));
  }

  // A catalog with an image model and a chat model.
  static records::PelmModelMetadataBundle catalog() {
    records::PelmModelMetadataBundle bundle;
    bundle.base_url = "https://api.example.test";
    bundle.refreshed_at = "2025-03-01T08:15:30+00:00";
    for (auto [id, type] : {std::pair{"image-model", "image"}, std::pair{"chat-model", "chat"}}) {
      records::PelmModel model;
      model.id = id;
      model.model_type = type;
      bundle.models.push_back(std::move(model));
    }
    return bundle;
  }

  // Enables the auto-generation package with `configuration` as its values.
  void enable(const Value& configuration = Value::object()) {
    ASSERT_TRUE(service::plugins_auto_generation_configure(*runtime_, client_, configuration));
    set_enabled(true);
  }
  void set_enabled(bool enabled) {
    ASSERT_TRUE(service::plugins_set_enabled(*runtime_, client_, packages::kAutoGenerationPackageId,
                                             enabled));
  }

  // A ready slot of `project` (created when new), saved anew when it exists.
  records::GenerationSlotRecord save_slot(const std::string& project, const std::string& id,
                                          const std::string& capability,
                                          Value input = Value::object(),
                                          Value prompt = Value::object(),
                                          std::string readiness = "ready") {
    if (!projects_.contains(project)) {
      create(project, Value{{"title", project}});
      projects_.insert(project);
    }
    auto existing = store::get_generation_slot(runtime_->store, id);
    records::GenerationSlotSave save = ready_slot(project, capability, std::move(input));
    save.id = id;
    save.definition_id = "definition-" + id;
    save.instance_key = "instance-" + id;
    if (existing && *existing) save.base_revision = (*existing)->revision;
    save.prompt = std::move(prompt);
    save.readiness_status = std::move(readiness);
    auto saved = service::workbench_slots_save(*runtime_, client_, save);
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? *saved : records::GenerationSlotRecord{};
  }

  records::GenerationSlotRecord slot(const std::string& id) {
    auto found = store::get_generation_slot(runtime_->store, id);
    EXPECT_TRUE(found && *found) << id;
    return found && *found ? **found : records::GenerationSlotRecord{};
  }

  // One tick on the scheduler's strand; its slot tasks may still run when it returns.
  void tick() {
    asio::co_spawn(scheduler_->executor(), scheduler_->tick(), asio::use_future).get();
  }
  // One tick and every slot task it started.
  void pass() {
    tick();
    scheduler_->wait_idle();
  }

  // The scheduler's lines of the package log, without their time.
  std::vector<std::string> scheduler_log() const {
    std::vector<std::string> lines;
    for (const std::string& line :
         runtime_->package_registry->package_log_entries(packages::kAutoGenerationPackageId)) {
      const auto blank = line.find(' ');
      if (line.compare(blank + 1, 10, "scheduler.") == 0) lines.push_back(line.substr(blank + 1));
    }
    return lines;
  }

  std::optional<store::WorkbenchRunRecord> run_of(const records::GenerationSlotRecord& slot,
                                                  int failed_attempts = 0) {
    const std::string key =
        run_idempotency_key(attempt_key(slot.project_id, slot.id, slot.revision), failed_attempts);
    auto run = store::find_workbench_run_by_idempotency_key(runtime_->store, key);
    EXPECT_TRUE(run);
    return run ? *run : std::nullopt;
  }

  // "<type> <payload>" of each event of the run, in order.
  std::vector<std::string> events_of(const std::string& run_id) const {
    return runtime_->store.locked([&](store::sqlite::Connection& db) {
      std::vector<std::string> events;
      auto select = db.prepare(
          "SELECT event_type || ' ' || payload_json FROM workbench_events WHERE run_id=?1 "
          "ORDER BY event_seq");
      EXPECT_TRUE(select && select->bind_text(1, run_id));
      while (select && select->step().value_or(false))
        events.push_back(*select->text(0));
      return events;
    });
  }

  net::Runtime io_{net::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  ScriptedInvoker invoker_;
  std::string scheduler_client_;
  std::unique_ptr<AutoGenerationScheduler> scheduler_;
  std::set<std::string> projects_;
};

}  // namespace pelm::automation::testing
