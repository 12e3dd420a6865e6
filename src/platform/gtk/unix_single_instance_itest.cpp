/*
 * Runs guards against each other in one process, over real lock files and sockets in a fresh
 * folder under /tmp. That works because flock() ties a lock to one open of the file, so two guards
 * here compete as two processes would. Many tests set up a first start with primary(), whose
 * handler records on the listening thread, then claim with a second guard and check its role and
 * received(). Others play one side with bare sockets to reach states such as a dropped connection
 * or an oversized length.
 */
#include "platform/gtk/unix_single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace pelm::platform::gtk {
namespace {

namespace fs = std::filesystem;
using Role = SingleInstanceGuard::Role;

// Guards are locals of the test bodies, so their threads are joined before `mutex_` and
// `received_` go. `folder_` is not created during set-up: the guard has to make it.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pelm-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    folder_ = root_ / "runtime";
  }
  void TearDown() override { fs::remove_all(root_); }

  UnixSingleInstanceSettings settings() const {
    UnixSingleInstanceSettings out;
    out.folder = folder_;
    out.patience = std::chrono::milliseconds(3000);
    return out;
  }
  // A first start that records what later starts hand over.
  std::unique_ptr<UnixSingleInstance> primary(UnixSingleInstanceSettings settings) {
    auto guard = std::make_unique<UnixSingleInstance>(std::move(settings));
    // Runs on the guard's listening thread. It records before it answers, so received() also shows
    // the tries turned away while `ending_` is set.
    auto role = guard->claim({{"pelm-desktop"}, "/"}, [this](SecondStart start) {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(start));
      return !ending_;
    });
    EXPECT_TRUE(role.has_value()) << (role ? "" : role.error().diagnostic());
    // The fallback is the wrong role, so a failed claim cannot pass for the expected one.
    EXPECT_EQ(role.value_or(Role::Handed), Role::Primary);
    return guard;
  }
  std::vector<SecondStart> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  fs::path root_;
  fs::path folder_;
  std::mutex mutex_;
  std::vector<SecondStart> received_;  // guarded by mutex_
  bool ending_ = false;                // guarded by mutex_: the first start takes no start
};

TEST_F(SingleInstanceTest, LaterStartsHandTheirArgumentsAndFolderToTheFirst) {
  auto first = primary(settings());
  // NUL alone separates the parts, so an empty argument, spaces, a line break and non-ASCII text
  // must arrive unchanged. The last case is the smallest message, a body of one NUL byte.
  const std::vector<SecondStart> starts = {
      {{"/opt/pelm/pelm-desktop"}, "/home/u"},
      {{"pelm-desktop", "--pelm-new-project", "--pelm-open-canvas=p1"}, "/tmp"},
      {{"pelm-desktop", "", "two words", "line\nbreak", "项目 1"}, "/srv/with space"},
      {{}, ""},
  };
  for (const auto& start : starts) {
    // This guard goes at the end of its pass; as it did not listen, its destructor leaves the
    // first start's socket file in place for the next pass.
    UnixSingleInstance later(settings());
    auto role = later.claim(start, [](SecondStart) {
      ADD_FAILURE() << "a later start never listens";
      return false;
    });
    ASSERT_TRUE(role.has_value()) << role.error().diagnostic();
    EXPECT_EQ(*role, Role::Handed);
  }
  // The first start acknowledges only after its handler ran: nothing to wait for here.
  EXPECT_EQ(received(), starts);
}

// A first start that is ending takes no start: the later one waits until the instance is free
// and takes it, and the starts after it hand over to it.
TEST_F(SingleInstanceTest, ALaterStartTakesTheInstanceOnceAFirstStartThatIsEndingHasGone) {
  auto first = primary(settings());
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  auto later = std::make_unique<UnixSingleInstance>(settings());
  std::vector<SecondStart> heard_by_later;
  std::mutex later_mutex;
  // On its own thread, as claim() blocks here until the first start has gone.
  auto claimed = std::async(std::launch::async, [&] {
    return later->claim({{"pelm-desktop", "--pelm-new-project"}, "/"}, [&](SecondStart start) {
      std::lock_guard lock(later_mutex);
      heard_by_later.push_back(std::move(start));
      return true;
    });
  });
  // Told "ending" at least once, and asking again, until the first start has gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A recorded start shows that the later one got through to a handler that refuses it. The reset
  // below joins the listening thread, so that answer is sent before the socket closes.
  while (received().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(received().empty());
  first.reset();
  const auto role = claimed.get();
  ASSERT_TRUE(role.has_value()) << role.error().diagnostic();
  EXPECT_EQ(*role, Role::Primary);

  UnixSingleInstance after(settings());
  EXPECT_EQ(after.claim({{"after"}, "/"}, {}).value_or(Role::Primary), Role::Handed);
  std::lock_guard lock(later_mutex);
  ASSERT_EQ(heard_by_later.size(), 1u);
  EXPECT_EQ(heard_by_later[0].args, std::vector<std::string>{"after"});
}

// A first start ending between two steps: it stops listening (a connection it had not taken
// yet is dropped unanswered), then lets the lock go. The later start takes the instance.
TEST_F(SingleInstanceTest, AStartDroppedUnansweredAsTheFirstStopsListeningTakesTheInstance) {
  // The test plays the first start with a bare lock and socket. The folder needs mode 0700, or
  // claim() would refuse it before it reached the lock.
  ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  const int lock_fd = ::open((folder_ / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (folder_ / "instance.sock").string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listening, 4), 0);

  UnixSingleInstance later(settings());
  auto claimed = std::async(std::launch::async, [&] { return later.claim({{"x"}, "/"}, {}); });
  // The listening socket turns readable once a connection waits, without accept(). So the later
  // start is connected but unanswered when the listener closes; it sees a hang-up and goes back to
  // the lock.
  pollfd pending{listening, POLLIN, 0};
  ASSERT_EQ(::poll(&pending, 1, 10000), 1) << "the later start connects";
  ::close(listening);  // never taken: dropped unanswered
  ::unlink(path.c_str());
  ::close(lock_fd);
  const auto role = claimed.get();
  ASSERT_TRUE(role.has_value()) << role.error().diagnostic();
  EXPECT_EQ(*role, Role::Primary);
}

TEST_F(SingleInstanceTest, AFirstStartThatStaysEndingIsWaitedForOnlySoLong) {
  auto first = primary(settings());
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  auto brief = settings();
  // Both limits are cut, as the longer one decides once "ending" is heard. With pauses of 20 ms
  // between tries, 400 ms leaves ample room for the two tries asked for below.
  brief.patience = std::chrono::milliseconds(400);
  brief.ending_patience = std::chrono::milliseconds(400);
  UnixSingleInstance later(brief);
  const auto role = later.claim({{"x"}, "/"}, {});
  ASSERT_FALSE(role.has_value());
  EXPECT_TRUE(role.error().is(kInstanceHandOverFailed)) << role.error().diagnostic();
  EXPECT_GE(received().size(), 2u) << "asked again while it waited";
}

TEST_F(SingleInstanceTest, TheFolderIsPrivateAndTheSocketOnlyForTheUser) {
  auto first = primary(settings());
  struct stat info {};
  ASSERT_EQ(::stat(folder_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder_ / "instance.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SingleInstanceTest, TheInstanceIsFreeAgainOnceTheFirstStartEnds) {
  // primary() itself expects Role::Primary, so a lock left behind by this guard would fail the
  // next line. The one start received at the end is from `later`: a first start's own is not
  // passed to its handler.
  primary(settings()).reset();
  auto next = primary(settings());
  UnixSingleInstance later(settings());
  EXPECT_EQ(later.claim({{"x"}, "/"}, {}).value_or(Role::Primary), Role::Handed);
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(SingleInstanceTest, AFolderThatOthersCouldReachIsRefused) {
  const fs::path private_folder = root_ / "private";
  ASSERT_EQ(::mkdir(private_folder.c_str(), 0700), 0);
  const fs::path open_folder = root_ / "open";
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0755), 0);
  const fs::path link = root_ / "link";
  fs::create_symlink(private_folder, link);
  const fs::path file = root_ / "file";
  {
    std::FILE* made = std::fopen(file.c_str(), "w");
    ASSERT_NE(made, nullptr);
    std::fclose(made);
  }

  // Each breaks one rule: 0755 lets others in, the link leads to a folder that would pass by
  // itself, and for the file mkdir() reports EEXIST, which leaves the refusal to the S_ISDIR
  // check.
  for (const auto& folder : {open_folder, link, file}) {
    SCOPED_TRACE(folder.string());
    UnixSingleInstanceSettings at;
    at.folder = folder;
    UnixSingleInstance guard(at);
    auto role = guard.claim({{"x"}, "/"}, {});
    ASSERT_FALSE(role.has_value());
    EXPECT_EQ(role.error().message(), std::string(kInstanceFolderUnsafe) + ":" + folder.string());
  }
}

TEST_F(SingleInstanceTest, AStartTooLargeForOneMessageIsHandedOverWithoutItsArguments) {
  auto first = primary(settings());
  auto small = settings();
  // The bound is lowered for the sender alone. First case: 6 + 13 + 101 = 120 bytes exceed 64, but
  // "/work" with its NUL takes 6 and fits. Second case: the folder alone takes 1 + 100 + 1 = 102,
  // so an empty start goes out.
  small.max_message_bytes = 64;
  const std::string long_folder(100, 'f');
  const struct {
    SecondStart start;
    SecondStart handed;
  } cases[] = {
      {{{"pelm-desktop", std::string(100, 'a')}, "/work"}, {{}, "/work"}},
      // Not even the folder fits: an empty start.
      {{{"pelm-desktop", "--pelm-new-project"}, "/" + long_folder}, {{}, ""}},
  };
  for (const auto& c : cases) {
    UnixSingleInstance later(small);
    auto role = later.claim(c.start, {});
    ASSERT_TRUE(role.has_value()) << role.error().diagnostic();
    EXPECT_EQ(*role, Role::HandedWithoutArguments);
  }
  EXPECT_EQ(received(), (std::vector<SecondStart>{cases[0].handed, cases[1].handed}));
}

TEST_F(SingleInstanceTest, PeersOfAnotherUserAreNotAnswered) {
  auto stranger = settings();
  // Expecting a uid other than this process's own gives a mismatch without a second account.
  stranger.peer_uid = ::geteuid() + 1;
  {
    // The first start expects another user: it hangs up on this one.
    auto first = primary(stranger);
    // serve() closes without an answer, which looks the same as a first start that stops
    // listening, so this claim retries until its 3000 ms are over and then fails.
    UnixSingleInstance later(settings());
    auto role = later.claim({{"x"}, "/"}, {});
    ASSERT_FALSE(role.has_value());
    EXPECT_TRUE(role.error().is(kInstanceHandOverFailed));
    EXPECT_TRUE(received().empty());
  }
  // The later start expects another user: it sends nothing.
  auto first = primary(settings());
  // Here the sending side finds the mismatch: it fails right after connecting, before a byte is
  // written, and does not retry.
  UnixSingleInstance later(stranger);
  EXPECT_FALSE(later.claim({{"x"}, "/"}, {}).has_value());
  EXPECT_TRUE(received().empty());
}

TEST_F(SingleInstanceTest, AMessageOverTheBoundIsDroppedAndTheGuardGoesOn) {
  auto first = primary(settings());
  int raw = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (folder_ / "instance.sock").string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Little-endian 0x7fffffff, or 2147483647 bytes, against the default bound of 262144. serve()
  // has read these four bytes when it hangs up, so read() below sees end of file.
  const unsigned char huge[4] = {0xff, 0xff, 0xff, 0x7f};
  ASSERT_EQ(::write(raw, huge, 4), 4);
  char answer = 0;
  EXPECT_EQ(::read(raw, &answer, 1), 0);  // hung up without an acknowledgement
  ::close(raw);

  // Being served now shows that listen_loop() went on after the drop.
  UnixSingleInstance later(settings());
  EXPECT_EQ(later.claim({{"after"}, "/"}, {}).value_or(Role::Primary), Role::Handed);
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received()[0].args, std::vector<std::string>{"after"});
}

TEST(InstanceFolder, RuntimeFolderFirstElseTheUsersOwnCacheFolder) {
  const passwd* account = ::getpwuid(::geteuid());
  ASSERT_NE(account, nullptr);
  // The expected fallback is read from the account database too, so no home folder is fixed in the
  // test. A relative value must count as unset: "rel" for the cache folder leads on to HOME.
  const fs::path account_cache = fs::path(account->pw_dir) / ".cache" / "com.pelm.workbench";
  struct Case {
    env::Environment::Variables variables;
    fs::path folder;
  };
  const std::vector<Case> cases = {
      {{{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"HOME", "/home/u"}},
       "/run/user/1000/com.pelm.workbench"},
      {{{"XDG_RUNTIME_DIR", "relative"}, {"HOME", "/home/u"}}, "/home/u/.cache/com.pelm.workbench"},
      {{{"XDG_CACHE_HOME", "/c"}, {"HOME", "/home/u"}}, "/c/com.pelm.workbench"},
      {{{"XDG_CACHE_HOME", "rel"}, {"HOME", "/home/u"}}, "/home/u/.cache/com.pelm.workbench"},
      {{{"HOME", "relative"}}, account_cache},
      {{}, account_cache},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_instance_folder(env::Environment(c.variables), "com.pelm.workbench"),
              c.folder);
  }
}

// Without a runtime folder the guard works in a cache folder that does not exist yet: it is
// made, private, with its missing parents, and nobody else's folder in /tmp is involved.
TEST_F(SingleInstanceTest, CacheFolderFallbackIsMadePrivateWithItsParents) {
  // Not created here, so claim() has to make three levels: the home, .cache and the instance
  // folder.
  const fs::path home = root_ / "home";
  const fs::path instance =
      default_instance_folder(env::Environment({{"HOME", home.string()}}), "com.pelm.workbench");
  ASSERT_EQ(instance, home / ".cache" / "com.pelm.workbench");
  UnixSingleInstanceSettings settings;
  settings.folder = instance;
  UnixSingleInstance guard(settings);
  EXPECT_EQ(guard.claim({{"first"}, "/"}, {}).value_or(Role::Handed), Role::Primary);
  for (const fs::path& made : {home / ".cache", instance}) {
    struct stat info {};
    ASSERT_EQ(::lstat(made.c_str(), &info), 0) << made;
    // 07777 also takes in the setuid, setgid and sticky bits, so the mode must be exactly 0700.
    EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
  }
}

}  // namespace
}  // namespace pelm::platform::gtk
