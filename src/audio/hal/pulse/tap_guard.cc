#include "audio/hal/pulse/tap_guard.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/hal/pulse/pulse_hal.h"

extern char** environ;

namespace vornek {

namespace {
constexpr char kBye[] = "bye";
}  // namespace

std::unique_ptr<TapGuard> TapGuard::start(const std::string& program, const std::string& owner,
                                          const std::string& server, const char* argument) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  const int readEnd = fds[0], writeEnd = fds[1];
  std::string fdText = std::to_string(readEnd);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(argument),
                             fdText.data(), const_cast<char*>(owner.c_str())};
  if (!server.empty()) argv.push_back(const_cast<char*>(server.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto itself clears close-on-exec for the guard's copy only (glibc 2.29 and later).
  posix_spawn_file_actions_adddup2(&actions, readEnd, readEnd);
  // The guard may outlive us by far: it must not hold a terminal or a pipe that somebody reads
  // to its end (a test capturing our output would wait for the guard too).
  for (int target : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                     target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = -1;
  int error = posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(readEnd);
  if (error != 0) {
    close(writeEnd);
    return nullptr;
  }
  return std::unique_ptr<TapGuard>(new TapGuard(child, writeEnd));
}

TapGuard::~TapGuard() {
  // A guard that died early is simply reaped: writing to its closed pipe must not kill us with
  // SIGPIPE, so the signal is blocked on this thread for the write and taken back if raised.
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  if (write(fd, kBye, sizeof kBye - 1) < 0 && errno == EPIPE) {
    timespec now{};
    sigtimedwait(&pipeSignal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close(fd);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::optional<int> TapGuard::runIfAsked(int argc, char** argv) {
  return runIfAsked(argc, argv, kArgument, [](const std::string& owner, const std::string& server) {
    PulseHal::Options options;
    options.server = server;
    PulseHal hal(options);
    return hal.reclaimTapsOf(owner) ? 0 : 1;
  });
}

std::optional<int> TapGuard::runIfAsked(int argc, char** argv, const char* argument,
                                        const Reclaim& reclaim) {
  if (argc < 4 || std::strcmp(argv[1], argument) != 0) return std::nullopt;
  char* end = nullptr;
  long fd = std::strtol(argv[2], &end, 10);
  if (*end != '\0' || fd < 0 || fd > 1 << 20 || *argv[3] == '\0') return 2;
  if (saidBye(int(fd))) return 0;
  return reclaim(argv[3], argc > 4 ? argv[4] : "");
}

bool TapGuard::saidBye(int fd) {
  prctl(PR_SET_NAME, "vornek-tapguard");
  // The terminal's ^C and hang-up are meant for the program, which ends cleanly on them; the
  // guard waits for the pipe to tell it how the program ended.
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  std::string said;
  char buffer[16];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (said.size() < 64) said.append(buffer, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(fd);
  return said == kBye;
}

}  // namespace vornek
