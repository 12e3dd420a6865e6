// The Secret Service backend against a real GNOME Keyring on a private session bus. Run only
// through run_with_keyring.sh (ctest label "keyring"), which sets PELM_KEYRING_TEST; run by
// hand, every test skips, so the user's own keyring is never touched.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/secret_store_libsecret.hpp"

namespace pelm::platform {
namespace {

using namespace std::chrono_literals;

std::string_view keyring_mode() {
  const char* mode = std::getenv("PELM_KEYRING_TEST");
  return mode != nullptr ? mode : "";
}

// Tests on a bus where an unlocked keyring provides the Secret Service.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (keyring_mode() != "keyring") {
      GTEST_SKIP() << "needs the private keyring: run `ctest -L keyring`";
    }
  }
};

// Tests on a bus where nobody provides the Secret Service.
class NoSecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (keyring_mode() != "no-service") {
      GTEST_SKIP() << "needs a bus without a Secret Service: run `ctest -L keyring`";
    }
  }
};

const SecretKey kKey{"com.pelm.workbench.keyring-test", "default"};

TEST_F(KeyringTest, StoresReplacesAndDeletesOneEntry) {
  LibsecretSecretStore store;
  EXPECT_EQ(store.get_password(kKey).value(), std::nullopt);
  EXPECT_EQ(store.delete_password(kKey).value(), false);

  // Stored and answered exactly as given: blanks and multi-byte characters included.
  const std::string first = "  sk-first \u00e9\u2713 ";
  ASSERT_TRUE(store.set_password(kKey, first).has_value());
  EXPECT_EQ(store.get_password(kKey).value(), first);
  // Another backend (as in a later run) finds it in the keyring, not in some cache.
  EXPECT_EQ(LibsecretSecretStore().get_password(kKey).value(), first);

  ASSERT_TRUE(store.set_password(kKey, "second").has_value());
  EXPECT_EQ(store.get_password(kKey).value(), "second");

  EXPECT_EQ(store.delete_password(kKey).value(), true);
  EXPECT_EQ(store.get_password(kKey).value(), std::nullopt);
  EXPECT_EQ(LibsecretSecretStore().get_password(kKey).value(), std::nullopt);
}

TEST_F(KeyringTest, EntriesAreKeptApartByServiceAndAccount) {
  LibsecretSecretStore store;
  const SecretKey a{"com.pelm.workbench.keyring-test.apart", "a"};
  const SecretKey b{"com.pelm.workbench.keyring-test.apart", "b"};
  const SecretKey other{"com.pelm.workbench.keyring-test.other", "a"};
  ASSERT_TRUE(store.set_password(a, "for a").has_value());
  ASSERT_TRUE(store.set_password(b, "for b").has_value());
  ASSERT_TRUE(store.set_password(other, "for other").has_value());

  EXPECT_EQ(store.delete_password(a).value(), true);
  EXPECT_EQ(store.get_password(a).value(), std::nullopt);
  EXPECT_EQ(store.get_password(b).value(), "for b");
  EXPECT_EQ(store.get_password(other).value(), "for other");
  (void)store.delete_password(b);
  (void)store.delete_password(other);
}

// The item lands in the default collection (the login keyring, which outlives the session),
// filed under our schema with the two attributes.
TEST_F(KeyringTest, ItemGoesToTheDefaultCollectionUnderTheSchema) {
  LibsecretSecretStore store;
  const SecretKey key{"com.pelm.workbench.keyring-test.schema", "someone"};
  ASSERT_TRUE(store.set_password(key, "filed").has_value());

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_LOAD_ITEMS, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error != nullptr ? error->message : "no default collection");

  int found = 0;
  GList* items = secret_collection_get_items(collection);
  for (GList* at = items; at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    GHashTable* attributes = secret_item_get_attributes(item);
    const auto attribute = [&](const char* name) -> std::string {
      const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, name));
      return value != nullptr ? value : "";
    };
    if (attribute("service") == key.service) {
      ++found;
      EXPECT_EQ(attribute("account"), key.account);
      EXPECT_EQ(attribute("xdg:schema"), kSecretSchemaName);
    }
    g_hash_table_unref(attributes);
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(collection);
  g_object_unref(service);
  EXPECT_EQ(found, 1);
  (void)store.delete_password(key);
}

TEST_F(KeyringTest, CallsFromManyThreadsAtOnce) {
  LibsecretSecretStore store;
  constexpr int kThreads = 8;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const SecretKey key{"com.pelm.workbench.keyring-test.threads",
                          "account-" + std::to_string(t)};
      for (int round = 0; round < 3; ++round) {
        const std::string secret = "secret-" + std::to_string(t) + "-" + std::to_string(round);
        auto set = store.set_password(key, secret);
        auto got = store.get_password(key);
        if (!set || !got || *got != secret) {
          failures[t] = !set   ? set.error().diagnostic()
                        : !got ? got.error().diagnostic()
                               : "answered another secret";
          return;
        }
      }
      auto deleted = store.delete_password(key);
      if (!deleted || !*deleted) failures[t] = "not deleted";
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(failures[t], "") << "thread " << t;
}

// The process that owns the Secret Service's name on the bus.
std::optional<pid_t> secret_service_pid() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// A keyring that stops answering costs each call its time limit, not more: the caller gets
// "timed out" back while the call is still unanswered, and closing the backend does not wait
// for the keyring either. Once the keyring answers again, a new backend works.
TEST_F(KeyringTest, StalledKeyringTimesOutAndLaterCallsWork) {
  LibsecretSecretStore warm;  // the keyring is up and known to answer
  ASSERT_TRUE(warm.set_password(kKey, "before the stall").has_value());
  const auto pid = secret_service_pid();
  ASSERT_TRUE(pid.has_value());
  ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{*pid};
  {
    LibsecretSecretStore store(100ms);
    const auto got = store.get_password(kKey);
    const auto set = store.set_password(kKey, "during the stall");
    const auto deleted = store.delete_password(kKey);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "secret_store_timed_out:get");
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message(), "secret_store_timed_out:set");
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().message(), "secret_store_timed_out:delete");
  }
  ASSERT_EQ(::kill(*pid, SIGCONT), 0);
  LibsecretSecretStore after;
  EXPECT_EQ(after.get_password(kKey).value(), "before the stall");
  (void)after.delete_password(kKey);
}

TEST_F(NoSecretServiceTest, EveryOperationSaysTheEntryIsUnavailable) {
  LibsecretSecretStore store;
  const std::string secret = "sk-never-shown-1234";
  const auto error_of = [](const auto& result) {
    return result.has_value() ? Error("answered") : result.error();
  };
  const std::vector<std::pair<std::string, Error>> answers = {
      {"get", error_of(store.get_password(kKey))},
      {"set", error_of(store.set_password(kKey, secret))},
      {"delete", error_of(store.delete_password(kKey))},
  };
  for (const auto& [operation, error] : answers) {
    SCOPED_TRACE(operation);
    EXPECT_EQ(error.message(), "secret_entry_unavailable:" + operation);
    ASSERT_NE(error.cause(), nullptr);
    EXPECT_NE(error.cause()->message().find("org.freedesktop.secrets"), std::string::npos)
        << error.diagnostic();
    EXPECT_EQ(error.diagnostic().find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace pelm::platform
