/*
 * Checks the name lookup in two ways: the file parser against small machine-info samples written
 * to a temporary file, and the full fallback chain on the machine running the test.
 */
#include "net/computer_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace vornek::net {
namespace {

TEST(ComputerName, ReadsThePrettyHostNameAsSystemdWritesIt) {
  struct Case {
    const char* file;
    std::optional<std::string> name;
    const char* why;
  };
  const Case cases[] = {
      {"PRETTY_HOSTNAME=Studio\n", "Studio", "plain"},
      {"PRETTY_HOSTNAME=\"Anna's \\\"Big\\\" Laptop\"\n", "Anna's \"Big\" Laptop", "double quotes"},
      {"PRETTY_HOSTNAME='Küche'\n", "Küche", "single quotes, UTF-8"},
      {"# comment\nCHASSIS=laptop\n  PRETTY_HOSTNAME = \"Den\"  \n", "Den", "other keys, spaces"},
      {"PRETTY_HOSTNAME=\"\"\n", std::nullopt, "empty"},
      {"CHASSIS=desktop\n", std::nullopt, "absent"},
      {"PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n", "Second", "last wins"},
  };
  // The process id keeps test runs going on at the same time from sharing a file.
  std::string path = testing::TempDir() + "machine-info-" + std::to_string(::getpid());
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is on file before it
    // is read; opening it again replaces the previous case.
    std::ofstream(path) << c.file;
    EXPECT_EQ(prettyHostNameFromFile(path), c.name) << c.why;
  }
  std::remove(path.c_str());
  EXPECT_EQ(prettyHostNameFromFile(path), std::nullopt) << "no file";
}

TEST(ComputerName, ThisMachineHasAName) {
  // A container has at least a host name; the placeholder is for a machine with none.
  EXPECT_FALSE(computerNameForServices().empty());
}

}  // namespace
}  // namespace vornek::net
