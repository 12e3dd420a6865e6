/*
 * Drives SystemCredentialStore against a scripted platform whose answers can be made to fail or to
 * wait, and compares what reads return, which lines reach standard error and which calls the
 * platform received. Most tests are tables of steps run on a fresh fixture. A second store on the
 * same platform stands for the next run of the program: it shares the platform's entries but
 * starts with an empty memory. The last test uses a second thread to show that platform calls run
 * outside the store's lock.
 */
#include "sdk/credential_store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/secret_store_double.hpp"

namespace pelm::sdk {
namespace {

using platform::ScriptedSecretStore;
using Op = ScriptedSecretStore::Operation;

// Written as literals and not taken from the header's constants, so a changed constant fails the
// tests. Such a change would also leave credentials saved under the old key unfound.
const platform::SecretKey kEntry{"com.pelm.workbench.pelm-api", "default"};

// The helpers build errors of the form "<code>:<operation>" with the platform's reason as the
// cause. The diagnostic joins the two: "secret_store_failed:get: <reason>".
Error store_failed(std::string_view operation, std::string reason) {
  return Error(Error::with_detail(platform::kSecretStoreFailed, operation).message(),
               Error(std::move(reason)));
}
// This is the one kind the store wraps in a code of its own, so its line has
// "pelm_credential_entry_unavailable: " in front of the platform's text.
Error entry_unavailable(std::string_view operation) {
  return Error(Error::with_detail(platform::kSecretEntryUnavailable, operation).message(),
               Error("The name org.freedesktop.secrets was not provided by any .service files"));
}
Error timed_out(std::string_view operation) {
  return Error(Error::with_detail(platform::kSecretStoreTimedOut, operation).message(),
               Error("no answer within 5000 ms"));
}

// The one line a failing platform gives, with the platform's own text.
std::string said(std::string_view platform_text) {
  return "pelm_credential_store_unavailable: the system password store could not be used, so a "
         "login lasts until the program quits (" +
         std::string(platform_text) + ")";
}

// A store on the scripted platform, its standard-error lines kept.
struct Fixture {
  // The order of the members matters: `store` is initialised from `platform` and its callback
  // appends to `lines`, so both have to exist first. The callback also holds `this`, so a fixture
  // has to stay where it was built.
  std::shared_ptr<ScriptedSecretStore> platform = std::make_shared<ScriptedSecretStore>();
  std::vector<std::string> lines;
  SystemCredentialStore store{platform,
                              [this](std::string_view line) { lines.emplace_back(line); }};

  std::optional<std::string> platform_entry() const {
    const auto entries = platform->entries();
    const auto found = entries.find({kEntry.service, kEntry.account});
    if (found == entries.end()) return std::nullopt;
    return found->second;
  }
};

TEST(CredentialStore, UsesTheServiceAndAccountOfTheWorkbench) {
  Fixture f;
  ASSERT_TRUE(f.store.write_stored_credential("sk-abc").has_value());
  ASSERT_TRUE(f.store.read_stored_credential().has_value());
  ASSERT_TRUE(f.store.delete_stored_credential().has_value());
  // One platform call for each operation, in this order: a write does not read first, and a delete
  // does not look whether an entry exists.
  const std::vector<ScriptedSecretStore::Call> expected = {
      {Op::Set, kEntry}, {Op::Get, kEntry}, {Op::Delete, kEntry}};
  EXPECT_EQ(f.platform->calls(), expected);
}

// What a read answers for each state of the platform entry, with nothing written in this run.
TEST(CredentialStore, ReadAnswersThePlatformEntryOrNothing) {
  struct Case {
    std::string name;
    std::optional<std::string> entry;
    std::optional<Error> failure;
    std::optional<std::string> answer;
    std::vector<std::string> lines;
  };
  // Trimming serves only to recognise a blank entry; any other entry is returned with its blanks.
  // In two of the failing cases the platform does hold "sk-stored", yet the answer is none,
  // because the failed call gives no secret and nothing was written to memory.
  const std::vector<Case> cases = {
      {"entry, answered untrimmed", "  sk-stored \n", std::nullopt, "  sk-stored \n", {}},
      {"no entry", std::nullopt, std::nullopt, std::nullopt, {}},
      {"blank entry", " \t\u3000", std::nullopt, std::nullopt, {}},
      {"store fails",
       "sk-stored",
       store_failed("get", "Cannot create an item in a locked collection"),
       std::nullopt,
       {said("secret_store_failed:get: Cannot create an item in a "
             "locked collection")}},
      {"entry cannot be opened",
       std::nullopt,
       entry_unavailable("get"),
       std::nullopt,
       {said(
           "pelm_credential_entry_unavailable: "
           "secret_entry_unavailable:get: The name org.freedesktop.secrets was not provided by any "
           ".service files")}},
      {"store times out",
       "sk-stored",
       timed_out("get"),
       std::nullopt,
       {said("secret_store_timed_out:get: no answer within 5000 "
             "ms")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.entry) f.platform->put(kEntry, *c.entry);
    // Scripted after the entry is put in place, and used up by the single read that follows.
    if (c.failure) f.platform->script(Op::Get, {c.failure});
    const auto read = f.store.read_stored_credential();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, c.answer);
    EXPECT_EQ(f.lines, c.lines);
  }
}

// Writes and deletes in one run, with the platform working or failing, and what the reads of
// this run and of the next one (a new store on the same platform) answer afterwards.
TEST(CredentialStore, WritesAndDeletesWithThePlatformWorkingOrFailing) {
  using Step = std::function<void(Fixture&)>;
  // The blanks around the credential are there to be trimmed: the expected answers have none,
  // whether they come from memory or from the platform.
  const Step write_new = [](Fixture& f) {
    ASSERT_TRUE(f.store.write_stored_credential("  sk-new-credential \n").has_value());
  };
  const Step remove = [](Fixture& f) {
    ASSERT_TRUE(f.store.delete_stored_credential().has_value());
  };
  // Returns a step that scripts the next answer to `operation`, so it has to stand before the step
  // it is meant to break. The error is captured by value because the step runs after this call has
  // returned.
  const auto failing = [](Op operation, Error error) {
    return Step([=](Fixture& f) { f.platform->script(operation, {error}); });
  };
  struct Case {
    std::string name;
    std::optional<std::string> entry_before;  // left by an earlier run
    std::vector<Step> steps;
    std::optional<std::string> read_now;
    std::optional<std::string> read_next_run;
    std::vector<std::string> lines;
  };
  // In the third case the platform still holds "sk-old" after the failed write. This run answers
  // "sk-new-credential" from memory, and the next run, with nothing in memory, reads "sk-old". In
  // the fourth case the second write succeeds and ends the shadow, so the entry changed afterwards
  // on the platform is what the read returns, not "sk-third" from memory.
  const std::vector<Case> cases = {
      {"write stores the trimmed credential",
       "sk-old",
       {write_new},
       "sk-new-credential",
       "sk-new-credential",
       {}},
      {"failed write: this run keeps the new credential, the next has none",
       std::nullopt,
       {failing(Op::Set, store_failed("set", "Cannot create an item in a locked collection")),
        write_new},
       "sk-new-credential",
       std::nullopt,
       {said("secret_store_failed:set: Cannot create an item in a "
             "locked collection")}},
      {"failed write over an older entry: the older one does not come back in this run",
       "sk-old",
       {failing(Op::Set, timed_out("set")), write_new},
       "sk-new-credential",
       "sk-old",
       {said("secret_store_timed_out:set: no answer within 5000 "
             "ms")}},
      {"a later write that reaches the platform ends the shadow",
       "sk-old",
       {failing(Op::Set, timed_out("set")), write_new,
        [](Fixture& f) { ASSERT_TRUE(f.store.write_stored_credential("sk-third").has_value()); },
        [](Fixture& f) { f.platform->put(kEntry, "sk-changed-elsewhere"); }},
       "sk-changed-elsewhere",
       "sk-changed-elsewhere",
       {said("secret_store_timed_out:set: no answer within 5000 "
             "ms")}},
      {"delete removes the entry", "sk-old", {remove}, std::nullopt, std::nullopt, {}},
      {"delete without an entry is quiet", std::nullopt, {remove}, std::nullopt, std::nullopt, {}},
      {"failed delete: the old credential does not come back in this run",
       "sk-old",
       {failing(Op::Delete, store_failed("delete", "Object does not exist at path")), remove},
       std::nullopt,
       "sk-old",
       {said("secret_store_failed:delete: Object does not exist at "
             "path")}},
      {"write, then a failed delete",
       std::nullopt,
       {write_new, failing(Op::Delete, entry_unavailable("delete")), remove},
       std::nullopt,
       "sk-new-credential",
       {said(
           "pelm_credential_entry_unavailable: "
           "secret_entry_unavailable:delete: The name org.freedesktop.secrets was not provided by "
           "any .service files")}},
      {"failed read after a write answers the written credential",
       std::nullopt,
       {write_new, failing(Op::Get, timed_out("get"))},
       "sk-new-credential",
       "sk-new-credential",
       {said("secret_store_timed_out:get: no answer within 5000 "
             "ms")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.entry_before) f.platform->put(kEntry, *c.entry_before);
    for (const Step& step : c.steps)
      step(f);
    // This read comes before the lines are compared because it can itself be the failing call: the
    // last case scripts a failure for it and expects the line it prints.
    EXPECT_EQ(f.store.read_stored_credential().value(), c.read_now);
    EXPECT_EQ(f.lines, c.lines);
    // The new store has its own callback, so nothing it says would end up in f.lines. By now a
    // scripted read failure has been used up, so in the last case this read reaches the entry.
    SystemCredentialStore next_run(f.platform, [](std::string_view) {});
    EXPECT_EQ(next_run.read_stored_credential().value(), c.read_next_run);
  }
}

// A store that keeps failing is said once, not at every call; once the platform has answered
// again, its next failure is said again.
TEST(CredentialStore, AFailingPlatformIsSaidOnceUntilItAnswersAgain) {
  Fixture f;
  // Answers for four reads in turn: two failures, then an empty one that lets the platform answer
  // normally, then a timeout.
  for (const std::optional<Error>& answer :
       {std::optional<Error>(entry_unavailable("get")),
        std::optional<Error>(entry_unavailable("get")), std::optional<Error>(),
        std::optional<Error>(timed_out("get"))}) {
    f.platform->script(Op::Get, {answer});
  }
  f.platform->script(Op::Set, {entry_unavailable("set")});
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(f.store.read_stored_credential());
  ASSERT_TRUE(f.store.write_stored_credential("sk-1"));
  // Three failures so far, two reads and a write, but only the first was said.
  EXPECT_EQ(f.lines.size(), 1u);
  // Compares just the first 60 characters, which end at "the system password store", so the
  // platform's own text is not checked here.
  EXPECT_EQ(f.lines.front().rfind(said("pelm_credential_entry_unavailable: ").substr(0, 60), 0), 0u)
      << f.lines.front();
  // The write failed: the reads are the memory's until a write or delete reaches the platform.
  ASSERT_TRUE(f.store.delete_stored_credential());
  ASSERT_TRUE(f.store.read_stored_credential());
  // The read before this one found no entry but was still an answer; this one meets the timeout
  // and adds the second line.
  ASSERT_TRUE(f.store.read_stored_credential());
  EXPECT_EQ(f.lines,
            (std::vector<std::string>{
                f.lines.front(), said("secret_store_timed_out:get: no answer within 5000 ms")}));
}

// Whether the credential held now would be gone after the program quits.
TEST(CredentialStore, SaysWhenTheCredentialLastsThisRunOnly) {
  using Step = std::function<void(Fixture&)>;
  const Step write = [](Fixture& f) { ASSERT_TRUE(f.store.write_stored_credential("sk-1")); };
  const Step remove = [](Fixture& f) { ASSERT_TRUE(f.store.delete_stored_credential()); };
  // The same error serves every operation here, since this test does not look at the printed
  // lines.
  const auto failing = [](Op operation) {
    return Step([=](Fixture& f) { f.platform->script(operation, {timed_out("op")}); });
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool this_run_only;
  };
  // The answer needs a credential in memory as well as a refusal. A delete that fails after a
  // refused write leaves the refusal standing but clears the memory, so the result is false. A
  // failed read changes neither, so a credential already stored by the platform does not become a
  // temporary one.
  const std::vector<Case> cases = {
      {"nothing written", {}, false},
      {"stored by the platform", {write}, false},
      {"refused by the platform", {failing(Op::Set), write}, true},
      {"refused, then stored by a later write", {failing(Op::Set), write, write}, false},
      {"refused, then logged out", {failing(Op::Set), write, remove}, false},
      {"refused, then a delete that fails too",
       {failing(Op::Set), write, failing(Op::Delete), remove},
       false},
      {"stored, then a read that fails", {write, failing(Op::Get)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const Step& step : c.steps)
      step(f);
    (void)f.store.read_stored_credential();
    EXPECT_EQ(f.store.credential_lasts_this_run_only(), c.this_run_only);
  }
}

TEST(CredentialStore, BlankCredentialIsRefusedAndChangesNothing) {
  // The last text ends in a no-break space, which counts as blank like the ASCII ones.
  for (const std::string blank : {"", "  ", "\t\n\u00a0"}) {
    Fixture f;
    ASSERT_TRUE(f.store.write_stored_credential("sk-kept").has_value());
    const auto written = f.store.write_stored_credential(blank);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), "pelm_credential_required");
    // Counted before the read below, which makes a platform call of its own.
    EXPECT_EQ(f.platform->calls().size(), 1u);  // only the first write reached the platform
    EXPECT_EQ(f.store.read_stored_credential().value(), "sk-kept");
  }
}

// A platform whose error text repeats the secret given to it: the line shows "<redacted>",
// and no line breaks out of its one line.
TEST(CredentialStore, ErrorLinesNeverCarryTheCredential) {
  Fixture f;
  // The reason holds the trimmed secret, the form in which the store passes it on and searches for
  // it. The line feed has to come out as a backslash and an "n", which keeps the report on one
  // line.
  f.platform->script(Op::Set, {store_failed("set", "refused sk-secret-42 for\nno reason")});
  ASSERT_TRUE(f.store.write_stored_credential(" sk-secret-42 ").has_value());
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0], said("secret_store_failed:set: refused <redacted> for\\nno reason"));
}

// The lock of the in-memory copy is not held while the platform works: a write goes through
// while a read waits on the platform.
TEST(CredentialStore, WriteGoesThroughWhileAReadWaitsOnThePlatform) {
  Fixture f;
  f.platform->hold(Op::Get);
  std::optional<std::string> read;
  std::thread reader([&] { read = f.store.read_stored_credential().value(); });
  // Without this wait the write could finish before the reader reached the platform, and the test
  // would pass with no overlap at all.
  f.platform->wait_until_held(1);
  // The write needs the store's lock to finish. If the waiting read held it, this call would not
  // return, because the release comes only afterwards, and the test would hang.
  ASSERT_TRUE(f.store.write_stored_credential("sk-while-reading").has_value());
  f.platform->release();
  reader.join();
  // The join above makes `read` safe to look at from this thread. If the held call reports no
  // entry, the read falls back to memory, which the write has already filled, so the answer is the
  // same as from the platform.
  EXPECT_EQ(read, "sk-while-reading");
}

}  // namespace
}  // namespace pelm::sdk
