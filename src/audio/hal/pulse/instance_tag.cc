/*
 * Builds host:pid:nonce tags and judges from a tag whether its instance has ended. Tags of this
 * process are looked up in a mutex-guarded set that registering and retiring keep current; those
 * of other processes on this host are judged by their pid.
 */
#include "audio/hal/pulse/instance_tag.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

namespace vornek {

namespace {

std::mutex liveTagsMutex;
std::set<std::string> liveTags;  // guarded by liveTagsMutex

std::string hostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// A zombie is dead for our purpose: its parent has not reaped it yet (or never will, in a
// container whose first process does not reap orphans).
bool processAlive(pid_t pid) {
  // Signal 0 only tests for existence; EPERM means the process exists but may not be signalled.
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The command name stands in parentheses and may itself contain ')', so the last one is sought;
  // the state letter comes after a space.
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

}  // namespace

std::string registerInstanceTag() {
  std::random_device random;
  char nonce[17];
  std::snprintf(nonce, sizeof nonce, "%08x%08x", random(), random());
  std::string tag = hostName() + ":" + std::to_string(getpid()) + ":" + nonce;
  std::lock_guard<std::mutex> guard(liveTagsMutex);
  liveTags.insert(tag);
  return tag;
}

void retireInstanceTag(const std::string& tag) {
  std::lock_guard<std::mutex> guard(liveTagsMutex);
  liveTags.erase(tag);
}

bool isInstanceTag(const std::string& owner) {
  size_t first = owner.find(':'), last = owner.rfind(':');
  return first != std::string::npos && last > first;
}

bool instanceTagGone(const std::string& owner) {
  if (!isInstanceTag(owner)) return false;
  size_t first = owner.find(':'), last = owner.rfind(':');
  if (owner.substr(0, first) != hostName()) return false;  // another machine's client
  pid_t pid = pid_t(std::atol(owner.substr(first + 1, last - first - 1).c_str()));
  if (pid == getpid()) {
    // This process is plainly running, so the set decides: a tag left by an earlier process with
    // the same pid carries another nonce.
    std::lock_guard<std::mutex> guard(liveTagsMutex);
    return liveTags.count(owner) == 0;
  }
  return !processAlive(pid);
}

}  // namespace vornek
