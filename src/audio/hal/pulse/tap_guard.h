#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vornek {

// A small process that gives the applications their sound back when ours ends without tearing
// its taps down: SIGKILL, a crash, the OOM killer. Until then every application plays into a
// null sink nobody listens to, and the desktop stays silent until the program starts again.
//
// The guard is our own program started again in guard mode (`PROGRAM --tap-guard FD OWNER
// [SERVER]`), in a session of its own so that a signal to our process group spares it. It
// blocks reading a pipe whose only writer is us. A clean end says "bye" first and the guard
// just exits; an end of the pipe without it means we are gone, and the guard connects to the
// sound server, moves every stream off the taps tagged OWNER back to the default sink and
// unloads them, as the next start would. It costs nothing while we run: no connection, no
// wake-ups.
//
// Threading: start() and the destructor may run on any thread, once each.
class TapGuard {
 public:
  static constexpr const char* kArgument = "--tap-guard";

  // Starts `program` (an executable that calls runIfAsked first thing in main) guarding the
  // taps whose owner tag is `owner` on `server` (empty: libpulse's default). Null when the
  // process cannot be started; the program then runs unguarded, as before.
  // `argument` names the backend the guard speaks for (kArgument: PulseHal's taps).
  static std::unique_ptr<TapGuard> start(const std::string& program, const std::string& owner,
                                         const std::string& server,
                                         const char* argument = kArgument);
  // Says "bye" and reaps the guard. Call it only once the taps are gone.
  ~TapGuard();
  TapGuard(const TapGuard&) = delete;
  TapGuard& operator=(const TapGuard&) = delete;

  pid_t pid() const { return child; }

  // Guard mode: when argv asks for it, runs the guard to its end and returns the exit status
  // for main; otherwise nothing, and main goes on as usual.
  static std::optional<int> runIfAsked(int argc, char** argv);
  // The same for another backend's guard argument: once the program is gone, `reclaim` runs
  // with the owner tag and server and its result is the exit status.
  using Reclaim = std::function<int(const std::string& owner, const std::string& server)>;
  static std::optional<int> runIfAsked(int argc, char** argv, const char* argument,
                                       const Reclaim& reclaim);

 private:
  TapGuard(pid_t child, int fd) : child(child), fd(fd) {}
  // Blocks until the pipe ends; true when the program said "bye" first.
  static bool saidBye(int fd);

  const pid_t child;
  const int fd;  // the pipe's write end; close-on-exec, so no other child keeps it open
};

}  // namespace vornek
