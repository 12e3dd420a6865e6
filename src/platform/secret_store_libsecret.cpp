#include "platform/secret_store_libsecret.hpp"

#include <libsecret/secret.h>

#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_annotations.hpp"
#include "base/utf8.hpp"

namespace pelm::platform {
namespace {

const SecretSchema* password_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = kSecretSchemaName.data();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "account";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

enum class Kind { Get, Set, Delete };

std::string_view operation_name(Kind kind) {
  switch (kind) {
    case Kind::Get: return "get";
    case Kind::Set: return "set";
    case Kind::Delete: return "delete";
  }
  return "get";
}

// What one call ends with.
struct Outcome {
  std::optional<Error> error;
  std::optional<std::string> secret;  // Get: the secret, none for no entry
  bool removed = false;               // Delete: whether an entry went
};

// One call in flight. Owned jointly by the caller (until it stops waiting) and the worker
// (until libsecret's last callback); the caller reads only the future and cancels only through
// the cancellable, which GIO allows from any thread.
struct Call {
  Kind kind;
  SecretKey key;
  std::string secret;  // Set only
  GCancellable* cancellable = g_cancellable_new();
  SecretService* service = nullptr;  // worker thread only
  std::promise<Outcome> promise;

  Call(Kind k, SecretKey key_, std::string secret_)
      : kind(k), key(std::move(key_)), secret(std::move(secret_)) {}
  ~Call() {
    if (service != nullptr) g_object_unref(service);
    g_object_unref(cancellable);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
};

// "<code>:<operation>" with `reason` as its cause.
Error coded(std::string_view code, std::string_view operation, std::string reason) {
  return Error(Error::with_detail(code, operation).message(), Error(std::move(reason)));
}

// Whether the error says that nobody provides the store on the bus (or there is no bus),
// rather than that the store failed the call.
bool store_unreachable(const GError* error) {
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY: return true;
    default: return false;
  }
}

// A failed call as kSecretEntryUnavailable (nobody answers) or `code`, GLib's text (without
// the D-Bus error name it may carry) as the reason; frees the error.
Error failure(std::string_view code, std::string_view operation, GError* error) {
  if (error == nullptr) return coded(code, operation, "unknown error");
  if (store_unreachable(error)) code = kSecretEntryUnavailable;
  g_dbus_error_strip_remote_error(error);
  std::string reason = error->message != nullptr ? error->message : "unknown error";
  g_error_free(error);
  return coded(code, operation, std::move(reason));
}

GHashTable* attributes_of(const SecretKey& key) {
  GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attributes, g_strdup("service"), g_strdup(key.service.c_str()));
  g_hash_table_insert(attributes, g_strdup("account"), g_strdup(key.account.c_str()));
  return attributes;
}

bool usable_name(std::string_view name) {
  return !name.empty() && utf8::is_valid(name) && name.find('\0') == std::string_view::npos;
}

}  // namespace

// The thread that runs libsecret: a GLib main loop on a context of its own, which is the
// thread-default context there, so every asynchronous callback comes back to this thread.
struct LibsecretSecretStore::Worker {
  using Held = std::shared_ptr<Call>;

  explicit Worker(std::chrono::milliseconds limit)
      : time_limit(limit),
        context(g_main_context_new()),
        loop(g_main_loop_new(context, FALSE)),
        thread([this] {
          g_main_context_push_thread_default(context);
          GSource* wake = attach_wake_source();
          g_main_loop_run(loop);
          // GDBus hands the clean-up of a finished proxy's signal subscriptions back to this
          // context; let it run before the context goes.
          while (g_main_context_iteration(context, FALSE)) {
          }
          g_source_destroy(wake);
          g_source_unref(wake);
          g_main_context_pop_thread_default(context);
        }) {}

  ~Worker() {
    post([this] {
      stopping = true;
      for (Call* call : in_flight)
        g_cancellable_cancel(call->cancellable);
      if (in_flight.empty()) {
        quit();
        return;
      }
      // Cancelled calls come back at once; a store that never answers does not hold the
      // program's exit for longer than one time limit.
      GSource* give_up = g_timeout_source_new(static_cast<guint>(time_limit.count()));
      g_source_set_callback(
          give_up,
          [](gpointer data) -> gboolean {
            static_cast<Worker*>(data)->quit();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
      g_source_attach(give_up, context);
      g_source_unref(give_up);
    });
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Runs `task` once on the worker thread. The task travels through our own queue and the
  // worker is only woken up: GLib's memory is made and freed on the worker thread alone, since
  // GLib's own locks are invisible to thread checkers and a source made here and freed there
  // would look like a race.
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(queue_mutex);
      queue.push_back(std::move(task));
    }
    g_main_context_wakeup(context);
  }

  bool has_queued() {
    std::lock_guard lock(queue_mutex);
    return !queue.empty();
  }

  // A source, made on the worker thread, that is ready whenever the queue holds tasks.
  struct WakeSource {
    GSource source;
    Worker* worker;
  };
  GSource* attach_wake_source() {
    static GSourceFuncs funcs = {
        [](GSource* source, gint* timeout) -> gboolean {
          *timeout = -1;
          return reinterpret_cast<WakeSource*>(source)->worker->has_queued();
        },
        [](GSource* source) -> gboolean {
          return reinterpret_cast<WakeSource*>(source)->worker->has_queued();
        },
        [](GSource* source, GSourceFunc, gpointer) -> gboolean {
          reinterpret_cast<WakeSource*>(source)->worker->run_queued();
          return G_SOURCE_CONTINUE;
        },
        nullptr,
        nullptr,
        nullptr};
    GSource* source = g_source_new(&funcs, sizeof(WakeSource));
    reinterpret_cast<WakeSource*>(source)->worker = this;
    g_source_attach(source, context);
    return source;
  }

  void run_queued() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(queue_mutex);
      tasks.swap(queue);
    }
    for (auto& task : tasks)
      task();
  }

  // Starts `call` on the worker and waits for it at most the time limit.
  Outcome run(Held call) {
    std::future<Outcome> answer = call->promise.get_future();
    post([this, call] { start(call); });
    if (answer.wait_for(time_limit) == std::future_status::ready) return answer.get();
    g_cancellable_cancel(call->cancellable);
    Outcome outcome;
    outcome.error = coded(kSecretStoreTimedOut, operation_name(call->kind),
                          "no answer within " + std::to_string(time_limit.count()) + " ms");
    return outcome;
  }

  // --- everything below runs on the worker thread ---

  void start(const Held& call) {
    if (stopping) {
      Outcome outcome;
      outcome.error = coded(kSecretEntryUnavailable, operation_name(call->kind),
                            "the password store is closing");
      finish(call, std::move(outcome));
      return;
    }
    in_flight.insert(call.get());
    if (service != nullptr) {
      call->service = SECRET_SERVICE(g_object_ref(service));
      begin(call);
      return;
    }
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, call->cancellable,
                        &Worker::opened, new Pending{this, call});
  }

  struct Pending {
    Worker* worker;
    Held call;
  };

  static void opened(GObject*, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    Worker* worker = pending->worker;
    Held call = std::move(pending->call);
    delete pending;
    GError* error = nullptr;
    call->service = secret_service_open_finish(result, &error);
    if (call->service == nullptr) {
      Outcome outcome;
      outcome.error = failure(kSecretEntryUnavailable, operation_name(call->kind), error);
      worker->complete(call, std::move(outcome));
      return;
    }
    if (worker->service == nullptr) worker->service = SECRET_SERVICE(g_object_ref(call->service));
    worker->begin(call);
  }

  // The operation itself, on the call's service connection.
  void begin(const Held& call) {
    GHashTable* attributes = attributes_of(call->key);
    auto* next = new Pending{this, call};
    switch (call->kind) {
      case Kind::Get:
        secret_service_lookup(call->service, password_schema(), attributes, call->cancellable,
                              &Worker::looked_up, next);
        break;
      case Kind::Set: {
        SecretValue* value = secret_value_new(
            call->secret.data(), static_cast<gssize>(call->secret.size()), "text/plain");
        const std::string label = call->key.service + " (" + call->key.account + ")";
        secret_service_store(call->service, password_schema(), attributes,
                             SECRET_COLLECTION_DEFAULT, label.c_str(), value, call->cancellable,
                             &Worker::stored, next);
        secret_value_unref(value);
        break;
      }
      case Kind::Delete:
        secret_service_clear(call->service, password_schema(), attributes, call->cancellable,
                             &Worker::cleared, next);
        break;
    }
    g_hash_table_unref(attributes);
  }

  static std::pair<Worker*, Held> take(gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    std::pair<Worker*, Held> taken{pending->worker, std::move(pending->call)};
    delete pending;
    return taken;
  }

  static void looked_up(GObject*, GAsyncResult* result, gpointer data) {
    auto [worker, call] = take(data);
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_finish(call->service, result, &error);
    Outcome outcome;
    if (error != nullptr) {
      outcome.error = failure(kSecretStoreFailed, "get", error);
    } else if (value != nullptr) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      outcome.secret = std::string(bytes, length);
      secret_value_unref(value);
    }
    worker->complete(call, std::move(outcome));
  }

  static void stored(GObject*, GAsyncResult* result, gpointer data) {
    auto [worker, call] = take(data);
    GError* error = nullptr;
    Outcome outcome;
    if (!secret_service_store_finish(call->service, result, &error)) {
      outcome.error = failure(kSecretStoreFailed, "set", error);
    }
    worker->complete(call, std::move(outcome));
  }

  static void cleared(GObject*, GAsyncResult* result, gpointer data) {
    auto [worker, call] = take(data);
    GError* error = nullptr;
    Outcome outcome;
    // FALSE without an error: nothing matched.
    outcome.removed = secret_service_clear_finish(call->service, result, &error) != FALSE;
    if (error != nullptr) outcome.error = failure(kSecretStoreFailed, "delete", error);
    worker->complete(call, std::move(outcome));
  }

  void complete(const Held& call, Outcome outcome) {
    in_flight.erase(call.get());
    // After any failure the next call connects afresh: the keyring may have been restarted,
    // which ends the sessions it knew.
    if (outcome.error && service != nullptr && service == call->service) {
      g_object_unref(service);
      service = nullptr;
    }
    finish(call, std::move(outcome));
    if (stopping && in_flight.empty()) quit();
  }

  void quit() {
    if (service != nullptr) g_object_unref(service);
    service = nullptr;
    g_main_loop_quit(loop);
  }

  static void finish(const Held& call, Outcome outcome) {
    call->promise.set_value(std::move(outcome));
  }

  const std::chrono::milliseconds time_limit;
  GMainContext* const context;
  GMainLoop* const loop;
  pelm::Mutex queue_mutex;
  std::vector<std::function<void()>> queue GUARDED_BY(queue_mutex);  // tasks for the worker thread
  // Worker thread only:
  std::set<Call*> in_flight;
  // The connection to the Secret Service that calls share (with the transfer session it opens
  // on first use), opened by the first call and dropped after a failure; each operation still
  // finds its item anew.
  SecretService* service = nullptr;
  bool stopping = false;
  std::thread thread;  // last: starts once the members above exist
};

LibsecretSecretStore::LibsecretSecretStore(std::chrono::milliseconds time_limit)
    : worker_(std::make_unique<Worker>(time_limit)) {}

LibsecretSecretStore::~LibsecretSecretStore() = default;

namespace {

std::optional<Error> unusable_key(const SecretKey& key, std::string_view operation) {
  if (usable_name(key.service) && usable_name(key.account)) return std::nullopt;
  return coded(kSecretEntryUnavailable, operation,
               "the service and account names must be non-empty UTF-8 text");
}

}  // namespace

Result<std::optional<std::string>> LibsecretSecretStore::get_password(const SecretKey& key) {
  if (auto error = unusable_key(key, "get")) return fail(std::move(*error));
  Outcome outcome = worker_->run(std::make_shared<Call>(Kind::Get, key, std::string()));
  if (outcome.error) return fail(std::move(*outcome.error));
  return std::move(outcome.secret);
}

Result<void> LibsecretSecretStore::set_password(const SecretKey& key, std::string_view secret) {
  if (auto error = unusable_key(key, "set")) return fail(std::move(*error));
  Outcome outcome = worker_->run(std::make_shared<Call>(Kind::Set, key, std::string(secret)));
  if (outcome.error) return fail(std::move(*outcome.error));
  return {};
}

Result<bool> LibsecretSecretStore::delete_password(const SecretKey& key) {
  if (auto error = unusable_key(key, "delete")) return fail(std::move(*error));
  Outcome outcome = worker_->run(std::make_shared<Call>(Kind::Delete, key, std::string()));
  if (outcome.error) return fail(std::move(*outcome.error));
  return outcome.removed;
}

}  // namespace pelm::platform
