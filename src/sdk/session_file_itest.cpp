/*
 * Exercises the session file and SDK folder functions on real files in a temporary folder. The
 * fixture supplies the paths and raw file access, and signed_in_state supplies a filled state
 * whose written text serves as the reference. The tests cover exact text, permission bits, what
 * loading accepts, injected write faults and concurrent writers. Several finish by listing the
 * folder, which must hold the session file alone, so a leftover temporary shows up as an extra
 * name.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/test_file_faults.hpp"
#include "json/decode.hpp"
#include "sdk/session_file.hpp"
#include "sdk/test_support.hpp"

namespace pelm::sdk {
namespace {

namespace fs = std::filesystem;
using testing::J;

// Raw access to files in the test's folder, kept apart from the functions under test: put
// overwrites in place, without a temporary or a rename, so a test can plant broken text or an old
// file.
class SessionFolder : public testing::TempFolderTest {
 protected:
  void put(const fs::path& path, std::string_view content) const {
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string content(const fs::path& path) const {
    return files::read_file(path, 1 << 20).value();
  }
  std::vector<std::string> names() const { return testing::entry_names(root_); }
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    // Drops the file type bits but keeps the set-id and sticky bits, so comparing with 0700 or
    // 0600 also shows that none of those is set.
    return info.st_mode & 07777;
  }

  fs::path session() const { return root_ / "session.json"; }
};

// A signed-in state with every member set.
records::PelmSessionState signed_in_state() {
  // The schema version is not set here; the expected text below shows that the record brings its
  // own.
  records::PelmSessionState state;
  state.configured = true;
  state.base_url = "https://api.example.test";
  state.credential_kind = records::CredentialKind::UserToken;
  state.credential_hint =
      "pelm_ut_\u2026"
      "6789";
  // The members are given out of name order on purpose: the written file must show "id" before
  // "name".
  state.account = J(R"({"name":"Ada","id":7})");
  state.quota = J(R"({"remaining":12,"available":true})");
  // "vendor_note" is no declared member of a model, so it checks that unknown model members
  // survive decoding and writing.
  state.models = json::decode<std::vector<records::PelmModel>>(
                     J(R"([{"id":"m-1","display_name":"First","vendor_note":"kept"}])"))
                     .value();
  state.refreshed_at = "2024-05-01T10:20:30Z";
  return state;
}

TEST_F(SessionFolder, WritesTheDeclaredMemberOrderAndReadsTheSameStateBack) {
  ASSERT_TRUE(save_session_state(session(), signed_in_state()).has_value());
  const std::string text = content(session());
  // Three rules meet in this text: the record's own members keep their declared order, account and
  // quota come out in name order, and a model writes its absent members as null with the unknown
  // ones after them.
  EXPECT_EQ(text,
            "{\n"
            "  \"schemaVersion\": \"pelm.desktop.sdk-session.v1\",\n"
            "  \"configured\": true,\n"
            "  \"baseUrl\": \"https://api.example.test\",\n"
            "  \"credentialKind\": \"user-token\",\n"
            "  \"credentialHint\": \"pelm_ut_\u2026"
            "6789\",\n"
            "  \"account\": {\n"
            "    \"id\": 7,\n"
            "    \"name\": \"Ada\"\n"
            "  },\n"
            "  \"quota\": {\n"
            "    \"available\": true,\n"
            "    \"remaining\": 12\n"
            "  },\n"
            "  \"models\": [\n"
            "    {\n"
            "      \"id\": \"m-1\",\n"
            "      \"object\": null,\n"
            "      \"owned_by\": null,\n"
            "      \"model_type\": null,\n"
            "      \"display_name\": \"First\",\n"
            "      \"billing_unit\": null,\n"
            "      \"capabilities\": null,\n"
            "      \"contract_url\": null,\n"
            "      \"pricing\": null,\n"
            "      \"vendor_note\": \"kept\"\n"
            "    }\n"
            "  ],\n"
            "  \"refreshedAt\": \"2024-05-01T10:20:30Z\"\n"
            "}");
  const auto loaded = load_session_state(session());
  ASSERT_TRUE(loaded.has_value());
  // Comparing the rewritten text covers every written member at once, so a value lost or changed
  // by loading would show here.
  EXPECT_EQ(records::write_pelm_session_state_json(*loaded), text);

  // Saving over it: the new state, and nothing but the session file in the folder.
  ASSERT_TRUE(save_session_state(session(), default_session_state("https://b.test")).has_value());
  EXPECT_EQ(records::write_pelm_session_state_json(*load_session_state(session())),
            records::write_pelm_session_state_json(default_session_state("https://b.test")));
  EXPECT_EQ(names(), std::vector<std::string>{"session.json"});
}

TEST_F(SessionFolder, FileIsOwnerOnlyAndSoIsANewSdkFolder) {
  // Neither "data" nor "pelm-sdk" exists yet, so this call goes through both the creation of
  // parents and the creation of the folder itself.
  const fs::path folder = root_ / "data" / "pelm-sdk";
  ASSERT_TRUE(create_sdk_folder(folder).has_value());
  EXPECT_EQ(mode_of(folder), 0700u);
  ASSERT_TRUE(create_sdk_folder(folder).has_value());  // already there: fine

  // A session file left readable by others (by an older version) is replaced by a private one.
  put(folder / "session.json", "{}");
  ASSERT_EQ(::chmod((folder / "session.json").c_str(), 0644), 0);
  ASSERT_TRUE(save_session_state(folder / "session.json", signed_in_state()).has_value());
  // The rename puts a new file under the name, so the 0644 of the old one does not carry over.
  // Writing into the existing file would have kept it.
  EXPECT_EQ(mode_of(folder / "session.json"), 0600u);
}

TEST_F(SessionFolder, SdkFolderThatCannotBeCreated) {
  put(root_ / "data", "a file where the data folder should be");
  // Here the parent is a plain file, so the failure comes from creating the parents, before mkdir
  // is reached.
  const auto created = create_sdk_folder(root_ / "data" / "pelm-sdk");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(), "pelm_sdk_directory_create_failed");
  EXPECT_NE(created.error().cause(), nullptr);

  // Here the folder's own name is taken by a file: mkdir reports EEXIST, the folder check fails,
  // and the call must not pass as "already there".
  const auto over_file = create_sdk_folder(root_ / "data");
  ASSERT_FALSE(over_file.has_value());
  EXPECT_EQ(over_file.error().message(), "pelm_sdk_directory_create_failed");
}

TEST_F(SessionFolder, WhatLoadingAcceptsAndWhatCountsAsNoFile) {
  struct Case {
    std::string name;
    std::optional<std::string> text;   // none: no file
    std::optional<std::string> state;  // the state read, written again; none: no state
  };
  // The version ends in v0 while the writer uses v1; loading must accept it and keep the text as
  // it was.
  const std::string minimal =
      R"({"schemaVersion":"pelm.desktop.sdk-session.v0","configured":true,"baseUrl":"https://a.test"})";
  const std::vector<Case> cases = {
      {"no file", std::nullopt, std::nullopt},
      {"empty file", "", std::nullopt},
      {"not JSON", "{\"schemaVersion\":", std::nullopt},
      {"not an object", "[]", std::nullopt},
      {"no baseUrl", R"({"schemaVersion":"v","configured":false})", std::nullopt},
      {"no configured", R"({"schemaVersion":"v","baseUrl":"https://a.test"})", std::nullopt},
      {"no schemaVersion", R"({"configured":false,"baseUrl":"https://a.test"})", std::nullopt},
      {"configured not a boolean",
       R"({"schemaVersion":"v","configured":"yes","baseUrl":"https://a.test"})", std::nullopt},
      // any version text; missing quota is null, missing models empty; unknown members ignored
      {"only the required members", minimal,
       "{\n  \"schemaVersion\": \"pelm.desktop.sdk-session.v0\",\n  \"configured\": true,\n"
       "  \"baseUrl\": \"https://a.test\",\n  \"quota\": null,\n  \"models\": []\n}"},
      {"unknown members",
       R"({"schemaVersion":"v","configured":false,"baseUrl":"u","credential":"sk-x","quota":{"available":false}})",
       "{\n  \"schemaVersion\": \"v\",\n  \"configured\": false,\n  \"baseUrl\": \"u\",\n"
       "  \"quota\": {\n    \"available\": false\n  },\n  \"models\": []\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left behind; without this the "no file" case would depend on
    // its place in the list. Removing a missing file is not an error.
    fs::remove(session());
    if (c.text) put(session(), *c.text);
    const auto loaded = load_session_state(session());
    // A mismatch ends the whole test rather than this case, and it guards the reading of c.state
    // below, which has a value only when a state was expected.
    ASSERT_EQ(loaded.has_value(), c.state.has_value());
    if (loaded) {
      EXPECT_EQ(records::write_pelm_session_state_json(*loaded), *c.state);
    }
  }
  EXPECT_FALSE(load_session_state(root_).has_value());  // a folder
}

// Under every injected write fault: a fault that still lets the writer finish gives the new
// file; any other fails with the write code and leaves the old file whole and no temporary.
TEST_F(SessionFolder, WriteFaultsLeaveTheOldFileWhole) {
  const std::string old_text = "{\"old\": true}";
  for (const files::FileFault& fault : files::standard_file_faults()) {
    SCOPED_TRACE(fault.name);
    // Restores the old text for each fault, since a fault that lets the save succeed has replaced
    // it in the round before.
    put(session(), old_text);
    Result<void> saved;
    {
      // The fault lasts as long as this object. The inner block ends it before the checks, which
      // read files themselves; the result is declared outside so that it outlives the block.
      files::InjectedFileFault injected(fault);
      saved = save_session_state(session(), signed_in_state());
    }
    if (fault.write_succeeds) {
      ASSERT_TRUE(saved.has_value()) << saved.error().diagnostic();
      EXPECT_EQ(content(session()), records::write_pelm_session_state_json(signed_in_state()));
    } else {
      ASSERT_FALSE(saved.has_value());
      // The old file holds the name, so a failing rename would give the replace code. Expecting
      // the write code therefore means that the failing faults strike while the temporary is being
      // made, written or flushed.
      EXPECT_EQ(saved.error().message(), "pelm_session_snapshot_write_failed");
      ASSERT_NE(saved.error().cause(), nullptr);
      EXPECT_EQ(content(session()), old_text);
    }
    // Checked for both outcomes: a successful save has renamed its temporary away, a failed one
    // has removed it.
    EXPECT_EQ(names(), std::vector<std::string>{"session.json"});
  }
}

TEST_F(SessionFolder, FailuresOfTheFolderAndOfTheTarget) {
  // The folder is missing: the temporary cannot be created.
  const auto no_folder = save_session_state(root_ / "missing" / "session.json", signed_in_state());
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().message(), "pelm_session_snapshot_write_failed");

  // Something that cannot be replaced holds the name.
  fs::create_directories(session() / "inside");
  // A file cannot be renamed over a folder. The name counts as taken, which selects the replace
  // code rather than the commit code.
  const auto blocked = save_session_state(session(), signed_in_state());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "pelm_session_snapshot_replace_failed");
  ASSERT_NE(blocked.error().cause(), nullptr);
  // The temporary had been written in full before the rename failed, so this shows that it is
  // removed even that late.
  EXPECT_EQ(names(), std::vector<std::string>{"session.json"});
}

// Writers in several threads at once: each save succeeds, and a reader all along finds a whole
// state every time (never a missing or partial file).
TEST_F(SessionFolder, ConcurrentSavesAndReadsSeeWholeStates) {
  // Saved before the reader starts, because the reader counts a missing file as a broken read.
  ASSERT_TRUE(save_session_state(session(), default_session_state("https://0.test")).has_value());
  std::atomic<bool> done = false;
  std::atomic<int> broken_reads = 0;
  std::thread reader([&] {
    while (!done) {
      // Loading takes no lock, so whole reads depend on the rename alone: the reader opens either
      // the old file or the new one.
      if (!load_session_state(session())) ++broken_reads;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failed_saves = 0;
  for (int w = 0; w < 6; ++w) {
    // The writer's number is captured by value because the loop variable changes while the threads
    // run; the shared counters are captured by reference and outlive the joins below.
    writers.emplace_back([&, w] {
      for (int round = 0; round < 20; ++round) {
        auto state = signed_in_state();
        state.base_url = "https://" + std::to_string(w) + "-" + std::to_string(round) + ".test";
        if (!save_session_state(session(), state)) ++failed_saves;
      }
    });
  }
  for (auto& writer : writers)
    writer.join();
  // Set only after the writers have been joined, so the reader keeps loading during the saves; its
  // loop ends on this flag, so it must come before the join.
  done = true;
  reader.join();
  EXPECT_EQ(failed_saves, 0);
  EXPECT_EQ(broken_reads, 0);
  // The writers share one process id and so one name prefix; a single remaining entry shows that
  // no temporary was left behind by their saves.
  EXPECT_EQ(names(), std::vector<std::string>{"session.json"});
}

}  // namespace
}  // namespace pelm::sdk
