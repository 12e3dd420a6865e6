#include "platform/folder_opener.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace pelm::platform {
namespace {

// Variables holding secrets of ours, which a started program has no business seeing.
constexpr std::array<std::string_view, 3> kSecretVariables = {
    "PELM_CONTROL_API_TOKEN", "PELM_SYNC_AUTHORIZATION", "PELM_SYNC_API_KEY"};

std::vector<char*> child_environment() {
  std::vector<char*> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const auto name = variable.substr(0, variable.find('='));
    if (std::find(kSecretVariables.begin(), kSecretVariables.end(), name) ==
        kSecretVariables.end()) {
      out.push_back(*entry);
    }
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

XdgFolderOpener::~XdgFolderOpener() {
  std::lock_guard lock(mutex_);
  // Children still running are left to the system, which reaps them once this process ends.
  reap_finished();
}

void XdgFolderOpener::reap_finished() {
  std::erase_if(children_, [](pid_t child) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    return done == child || (done < 0 && errno == ECHILD);
  });
}

std::size_t XdgFolderOpener::running() {
  std::lock_guard lock(mutex_);
  reap_finished();
  return children_.size();
}

void XdgFolderOpener::open(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  reap_finished();

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

  std::string program = program_;
  // An absolute path never reads as an option of the program.
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(folder, ec);
  std::string argument = ec ? folder.string() : absolute.string();
  auto environment = child_environment();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, program.c_str(), &actions, &attributes, argv, environment.data()) == 0) {
    children_.push_back(child);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace pelm::platform
