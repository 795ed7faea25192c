#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace vornek::testkit {

// Sets (or, with nullopt, removes) one environment variable for as long as this lives, then
// puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : ScopedEnv(std::move(name)) {
    set(value);
  }
  // Leaves the variable as it is for now: the test changes it at will.
  explicit ScopedEnv(std::string name) : name(std::move(name)) {
    if (const char* v = ::getenv(this->name.c_str())) saved = v;
  }
  ~ScopedEnv() { set(saved); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  const std::string name;
  std::optional<std::string> saved;
};

}  // namespace vornek::testkit
