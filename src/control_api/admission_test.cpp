/*
 * Exercises each admission step by itself: error text, bearer token, command scopes, idempotency
 * keys and fingerprints, the paid window, the store and the permits. Stateless checks run through
 * tables of inputs and expected answers. The command tests compare a written-out vocabulary with
 * the router's real table, so the two must change together. Tests of stateful classes are
 * sequences in which each call depends on those before it, with time passed in as offsets from a
 * fixed start, so nothing sleeps.
 */
#include "control_api/admission.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "router/command_table.hpp"

namespace pelm::control_api {
namespace {

using namespace std::chrono_literals;

// 32 equal characters make near misses easy to build: 31 of them plus a "j" has the right length
// and differs only in its last byte.
const std::string kAdmissionToken(32, 'k');

TEST(ControlApiErrorTest, RedactsEveryTokenThenKeepsFiveHundredCharacters) {
  struct Case {
    std::string message;
    std::string expected;
  };
  const std::string long_tail(600, 'x');
  // Each "\xc3\xa4" is one character of two bytes. The 600 characters must shrink to 500, which is
  // 1000 bytes; a limit counted in bytes would keep only 250 characters.
  std::string wide;
  for (int i = 0; i < 600; ++i)
    wide += "\xc3\xa4";
  std::string wide_500;
  for (int i = 0; i < 500; ++i)
    wide_500 += "\xc3\xa4";
  // In the last row, 32 + 480 characters exceed the limit, but after redaction 10 + 480 = 490 fit
  // and nothing is cut. Cutting first would keep just 468 of the "y" characters.
  const std::vector<Case> cases = {
      {"failed: " + kAdmissionToken + " and " + kAdmissionToken,
       "failed: <redacted> and <redacted>"},
      {"no secret here", "no secret here"},
      {long_tail, std::string(500, 'x')},
      {wide, wide_500},
      // The redaction comes first: the token's 32 bytes become 10 before the cut.
      {kAdmissionToken + std::string(480, 'y'), "<redacted>" + std::string(480, 'y')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_and_shorten(c.message, kAdmissionToken), c.expected) << c.message;
  }
}

// Comparing the whole text fixes the member order and also shows that the status, 401 here, is not
// part of the body.
TEST(ControlApiErrorTest, BodyKeepsItsDeclaredMemberOrder) {
  const ControlApiError error{401, "authentication_required", "control_api_bearer_token_invalid"};
  EXPECT_EQ(control_api_error_body(error),
            R"({"apiVersion":"pelm.control-api.v1","error":{"code":"authentication_required",)"
            R"("message":"control_api_bearer_token_invalid"}})");
}

TEST(BearerTokenTest, OnlyTheExactPrefixAndTokenPass) {
  struct Case {
    std::optional<std::string> header;
    bool passes;
  };
  // The rows fail at different steps. A second space after "Bearer" becomes part of the presented
  // token and makes it 33 bytes long, the "j" row gets as far as the byte comparison, and the
  // "\xc3" row has the right length but is refused earlier as not printable ASCII.
  const std::vector<Case> cases = {
      {"Bearer " + kAdmissionToken, true},
      {"bearer " + kAdmissionToken, false},
      {"Bearer  " + kAdmissionToken, false},
      {"Bearer " + kAdmissionToken + "x", false},
      {"Bearer " + std::string(31, 'k') + "j", false},
      {"Bearer " + std::string(31, 'k') + "\xc3", false},
      {"Basic " + kAdmissionToken, false},
      {"Bearer ", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto header =
        c.header ? std::optional<std::string_view>(*c.header) : std::optional<std::string_view>();
    EXPECT_EQ(check_bearer_token(header, kAdmissionToken), c.passes)
        << (c.header ? *c.header : "(none)");
  }
}

// Header and token are identical here, yet the check refuses, because the header must be printable
// ASCII before anything is compared. bearer_token_presentable has to report the same for such a
// token.
TEST(BearerTokenTest, ATokenWithANonAsciiCharacterCanNeverBePresented) {
  const std::string token = std::string(31, 'k') + "\xc3\xa4";
  EXPECT_FALSE(check_bearer_token("Bearer " + token, token));
  EXPECT_FALSE(bearer_token_presentable(token));
  EXPECT_FALSE(bearer_token_presentable(" " + kAdmissionToken));
  EXPECT_FALSE(bearer_token_presentable(kAdmissionToken + "\t"));
  EXPECT_TRUE(bearer_token_presentable(kAdmissionToken));
}

TEST(CommandTableTest, RefusesUnlistedCommandsAndUngrantedScopes) {
  // A default configuration serves as the one with all scopes granted; the vocabulary test below
  // depends on this too.
  ControlApiConfig all;
  ControlApiConfig read_only;
  read_only.scopes = {ControlApiScope::PelmRead};
  struct Case {
    const ControlApiConfig* config;
    std::string command;
    std::string refusal;  // empty: granted
    bool paid = false;
  };
  // Names must match exactly, so a capital letter or a trailing space makes a command unknown. The
  // scope doesn't decide whether a command is paid: inference.submit and inference.get share
  // PelmInvoke, but only the first is paid.
  const std::vector<Case> cases = {
      {&all, "http.fetchHtml", "control_api_command_not_allowed:http.fetchHtml"},
      {&all, "pelm.session.login", "control_api_command_not_allowed:pelm.session.login"},
      {&all, "Projects.get", "control_api_command_not_allowed:Projects.get"},
      {&all, "projects.get ", "control_api_command_not_allowed:projects.get "},
      {&read_only, "projects.get", "control_api_scope_denied:SceneRead"},
      {&read_only, "pelm.test.invoke", "control_api_scope_denied:PelmInvoke"},
      {&read_only, "plugins.list", "control_api_scope_denied:PluginExecute"},
      {&read_only, "debug.status", ""},
      {&all, "pelm.test.invoke", "", true},
      {&all, "inference.submit", "", true},
      {&all, "inference.get", "", false},
      {&all, "scene.applyCommand", "", false},
  };
  for (const auto& c : cases) {
    const auto grant = authorize_control_command(*c.config, c.command);
    if (c.refusal.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences the grant and must not run
      // without one.
      ASSERT_TRUE(grant) << c.command;
      EXPECT_EQ(grant->paid, c.paid) << c.command;
    } else {
      ASSERT_FALSE(grant) << c.command;
      EXPECT_EQ(grant.error().message(), c.refusal);
    }
  }
}

// The vocabulary outside programs may use, by scope: each name is a command of the router, and
// no other command of the router is admitted (the pages' workbench.runs.list among them).
TEST(CommandTableTest, AdmitsExactlyTheOutsideVocabularyEachARouterCommand) {
  using S = ControlApiScope;
  // Opening, closing or re-scoping a command in the router's table requires the same change here.
  // The bool is the paid flag, set for just pelm.test.invoke and inference.submit.
  const std::map<std::string, std::pair<S, bool>> admitted = {
      {"pelm.session.get", {S::PelmRead, false}},
      {"pelm.models.list", {S::PelmRead, false}},
      {"pelm.models.bootstrap", {S::PelmRead, false}},
      {"pelm.models.contract", {S::PelmRead, false}},
      {"pelm.quota.get", {S::PelmRead, false}},
      {"assets.list", {S::PelmRead, false}},
      {"assets.query", {S::PelmRead, false}},
      {"assets.get", {S::PelmRead, false}},
      {"assets.readBase64", {S::PelmRead, false}},
      {"storage.getSummary", {S::PelmRead, false}},
      {"debug.status", {S::PelmRead, false}},
      {"debug.frontendLog", {S::PelmRead, false}},
      {"agents.list", {S::PelmRead, false}},
      {"inference.capabilities", {S::PelmRead, false}},
      {"plugins.auto-generation.status", {S::PelmRead, false}},
      {"plugins.configuration.get", {S::PelmRead, false}},
      {"plugins.logs", {S::PelmRead, false}},
      {"plugins.theme.read", {S::PelmRead, false}},
      {"pelm.test.invoke", {S::PelmInvoke, true}},
      {"inference.submit", {S::PelmInvoke, true}},
      {"inference.get", {S::PelmInvoke, false}},
      {"inference.cancel", {S::PelmInvoke, false}},
      {"pelm.media.upload", {S::PelmInvoke, false}},
      {"agents.invoke", {S::PelmInvoke, false}},
      {"assets.import", {S::PelmInvoke, false}},
      {"assets.importPath", {S::PelmInvoke, false}},
      {"assets.importRemote", {S::PelmInvoke, false}},
      {"assets.delete", {S::PelmInvoke, false}},
      {"storage.setConfiguration", {S::PelmInvoke, false}},
      {"storage.clearCache", {S::PelmInvoke, false}},
      {"storage.clearBucket", {S::PelmInvoke, false}},
      {"storage.openDirectory", {S::PelmInvoke, false}},
      {"storage.saveBucketText", {S::PelmInvoke, false}},
      {"sync.enqueue", {S::PelmInvoke, false}},
      {"projects.list", {S::SceneRead, false}},
      {"projects.get", {S::SceneRead, false}},
      {"scene.validate", {S::SceneRead, false}},
      {"scene.buildRenderPlan", {S::SceneRead, false}},
      {"projects.replaceScene", {S::SceneWrite, false}},
      {"scene.applyCommand", {S::SceneWrite, false}},
      {"plugins.enable", {S::PluginExecute, false}},
      {"plugins.disable", {S::PluginExecute, false}},
      {"plugins.auto-generation.configure", {S::PluginExecute, false}},
      {"plugins.configuration.update", {S::PluginExecute, false}},
      {"plugins.list", {S::PluginExecute, false}},
      {"plugins.command.execute", {S::PluginExecute, false}},
  };
  // The loop further down walks the router's table, so it would never visit a name listed here
  // that the router lacks. This one reports such a name directly.
  for (const auto& [name, grant] : admitted) {
    EXPECT_NE(router::find_command(name), nullptr) << name << " is no router command";
  }
  const ControlApiConfig all;
  std::size_t granted = 0;
  for (const router::CommandRow& row : router::command_table()) {
    SCOPED_TRACE(row.name);
    const auto grant = authorize_control_command(all, row.name);
    const auto expected = admitted.find(std::string(row.name));
    // Since all scopes are granted, a command outside the list must be refused as not allowed, not
    // for its scope.
    if (expected == admitted.end()) {
      ASSERT_FALSE(grant);
      EXPECT_EQ(grant.error().message(),
                "control_api_command_not_allowed:" + std::string(row.name));
      continue;
    }
    ASSERT_TRUE(grant) << grant.error().message();
    EXPECT_EQ(grant->scope, expected->second.first);
    EXPECT_EQ(grant->paid, expected->second.second);
    ++granted;
  }
  // The loop proves that each granted command is listed; equal counts show that none of the listed
  // ones was left out.
  EXPECT_EQ(granted, admitted.size());
  EXPECT_FALSE(authorize_control_command(all, "workbench.runs.list"));
}

TEST(IdempotencyKeyTest, EightToOneHundredTwentyEightSafeCharactersTrimmed) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> key;
  };
  // The lengths 7 and 129 lie just outside the limits and 128 is the longest accepted. Blanks are
  // removed at the ends only, so "abcd efgh" fails on its inner space although it is long enough.
  const std::vector<Case> cases = {
      {"abc-12.3_", "abc-12.3_"},
      {"  abcdefgh\t", "abcdefgh"},
      {"abcdefg", std::nullopt},
      {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), std::nullopt},
      {"abcd efgh", std::nullopt},
      {"abcd/efgh", std::nullopt},
      {"abcdefgh\xc3\xa4", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto header =
        c.header ? std::optional<std::string_view>(*c.header) : std::optional<std::string_view>();
    EXPECT_EQ(read_idempotency_key(header), c.key) << (c.header ? *c.header : "(none)");
  }
}

TEST(IdempotencyFingerprintTest, MemberOrderDoesNotCountButCommandAndPayloadDo) {
  // The two payloads differ in member order at both the outer and the nested level.
  const auto a = idempotency_fingerprint("pelm.test.invoke",
                                         json::parse(R"({"b":1,"a":{"y":2,"x":3}})").value());
  const auto b = idempotency_fingerprint("pelm.test.invoke",
                                         json::parse(R"({"a":{"x":3,"y":2},"b":1})").value());
  EXPECT_EQ(a, b);
  // SHA-256 yields 32 bytes, written as two hex digits each.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, idempotency_fingerprint("inference.submit",
                                       json::parse(R"({"a":{"x":3,"y":2},"b":1})").value()));
  EXPECT_NE(a, idempotency_fingerprint("pelm.test.invoke", json::parse(R"({"b":1})").value()));
  // The zero byte keeps the command apart from the payload.
  EXPECT_NE(idempotency_fingerprint("a1", json::Value(2)), idempotency_fingerprint("a", 12));
}

TEST(PaidInvokeWindowTest, AdmitsTheLimitPerSixtySeconds) {
  PaidInvokeWindow window;
  // Any start would do, since the window looks only at differences between instants.
  const MonotonicInstant t0{};
  EXPECT_TRUE(window.admit(2, t0));
  EXPECT_TRUE(window.admit(2, t0 + 1s));
  // Both earlier instants, 59 s and 58 s old, still count. The refusal records nothing, otherwise
  // the next call would find the window full.
  EXPECT_FALSE(window.admit(2, t0 + 59s));
  EXPECT_TRUE(window.admit(2, t0 + 60s));  // the first instant is 60 s old now
  // The instants at 1 s and 60 s now fill the limit of 2 again.
  EXPECT_FALSE(window.admit(2, t0 + 60s));
  // A limit of 0 admits even though the window is full from the calls above.
  for (int i = 0; i < 1000; ++i)
    EXPECT_TRUE(window.admit(0, t0));
}

TEST(IdempotencyStoreTest, ReservesReplaysConflictsAndForgetsAfterAnHour) {
  IdempotencyStore store;
  const MonotonicInstant t0{};
  using O = IdempotencyStore::Outcome;
  EXPECT_EQ(store.find_or_reserve("key-0001", "f1", t0).outcome, O::Reserved);
  // The fingerprint is the same as in the first call, but there is no result to replay yet.
  EXPECT_EQ(store.find_or_reserve("key-0001", "f1", t0).outcome, O::InFlight);
  store.store("key-0001", "f1", json::Value{{"ok", true}}, t0);
  // One second short of max_age, so the result is still there.
  const auto replay = store.find_or_reserve("key-0001", "f1", t0 + 3599s);
  EXPECT_EQ(replay.outcome, O::Replay);
  EXPECT_EQ(replay.response, (json::Value{{"ok", true}}));
  // The conflict leaves the stored entry as it was.
  EXPECT_EQ(store.find_or_reserve("key-0001", "f2", t0 + 3599s).outcome, O::Conflict);
  // At exactly 3600 s the entry is dropped before the lookup, so the key counts as unknown and is
  // reserved anew.
  EXPECT_EQ(store.find_or_reserve("key-0001", "f1", t0 + 3600s).outcome, O::Reserved);
  store.release("key-0001");
  // The old result had already expired, so releasing the reservation empties the store.
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.find_or_reserve("key-0001", "f2", t0 + 3600s).outcome, O::Reserved);
}

TEST(IdempotencyStoreTest, StaysWithinItsEntryAndByteBounds) {
  IdempotencyStore store(IdempotencyLimits{.max_age = 3600s, .max_entries = 3, .max_bytes = 400});
  const MonotonicInstant t0{};
  // Each entry takes 12 bytes: 8 for the key, 1 for the fingerprint and 3 for the JSON text "v"
  // with its quotes. Five would need only 60 of the 400 bytes, so it is the limit of three entries
  // that evicts keys 0 and 1. The results are stored without a reservation, which store accepts.
  for (int i = 0; i < 5; ++i) {
    const auto key = "key-000" + std::to_string(i);
    store.store(key, "f", json::Value("v"), t0 + std::chrono::seconds(i));
  }
  EXPECT_EQ(store.size(), 3u);
  using O = IdempotencyStore::Outcome;
  // This lookup also reserves the key, so the store now holds four entries, one of them not
  // evictable.
  EXPECT_EQ(store.find_or_reserve("key-0001", "f", t0 + 10s).outcome, O::Reserved);  // evicted
  EXPECT_EQ(store.find_or_reserve("key-0004", "f", t0 + 10s).outcome, O::Replay);

  // The size is 8 + 1 + 302 = 311 bytes. Keys 2 and 3 are evicted to get below three entries; key
  // 4 can stay, as 12 + 311 = 323 bytes fit.
  store.store("big-key1", "f", json::Value(std::string(300, 'x')), t0 + 11s);
  EXPECT_LE(store.bytes(), 400u);
  EXPECT_EQ(store.find_or_reserve("big-key1", "f", t0 + 12s).outcome, O::Replay);
  // At 8 + 1 + 502 = 511 bytes this exceeds the whole budget, so it is not kept and the key is
  // unknown in the lookup that follows.
  store.store("huge-key", "f", json::Value(std::string(500, 'x')), t0 + 13s);
  EXPECT_EQ(store.find_or_reserve("huge-key", "f", t0 + 14s).outcome, O::Reserved);
}

TEST(PermitsTest, NeverWaitsAndTakesPermitsBack) {
  // Taking a permit calls shared_from_this, so the Permits must be created as a shared_ptr.
  auto permits = std::make_shared<Permits>(2);
  auto a = permits->try_acquire();
  auto b = permits->try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(permits->try_acquire());
  // Destroying the permit is enough to return its unit; no explicit release is needed.
  a.reset();
  auto c = permits->try_acquire();
  ASSERT_TRUE(c);
  Permit moved = std::move(*c);
  c.reset();  // the moved-from permit gives nothing back
  EXPECT_EQ(permits->available(), 0u);
  // The second call must add nothing: one unit comes back, while `b` still holds the other.
  moved.release();
  moved.release();
  EXPECT_EQ(permits->available(), 1u);
}

TEST(PermitsTest, TakesSeveralUnitsAtOnceOrNone) {
  auto bytes = std::make_shared<Permits>(100);
  auto big = bytes->try_acquire(60);
  ASSERT_TRUE(big);
  // 40 units are free. Asking for 41 must fail without taking some of them, or the request for 40
  // below would fail too.
  EXPECT_FALSE(bytes->try_acquire(41));
  auto rest = bytes->try_acquire(40);
  ASSERT_TRUE(rest);
  EXPECT_EQ(bytes->available(), 0u);
  big.reset();
  EXPECT_EQ(bytes->available(), 60u);
  // The permit object lives on after this, but it has no owner any more, so its destructor returns
  // nothing further.
  rest->release();
  EXPECT_EQ(bytes->available(), 100u);
}

}  // namespace
}  // namespace pelm::control_api
