#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>

namespace vornek::testkit {

// Runs a shell command; its standard output and exit status (-1 when it did not exit).
inline std::pair<std::string, int> runShell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace vornek::testkit
