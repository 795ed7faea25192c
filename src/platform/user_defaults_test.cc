#include "platform/user_defaults.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_folder.h"

namespace vornek {
namespace {

namespace fs = std::filesystem;

class JsonFileUserDefaultsTest : public ::testing::Test {
 protected:
  void writeFile(const std::string& text) {
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file) << text;
  }
  std::string readFile(const std::string& p) const { return testkit::readFile(p); }

  testkit::TempFolder folder{"defaults"};
  const fs::path dir = folder.path;
  const std::string file = (dir / "vornek-eq" / "defaults.json").string();
};

TEST_F(JsonFileUserDefaultsTest, MissingFileIsEmptyAndValuesSurviveAReload) {
  {
    JsonFileUserDefaults d(file);
    EXPECT_FALSE(d.value("vornek.eq.inputSource"));
    EXPECT_FALSE(fs::exists(file));  // reading alone never creates the file
    d.setString("vornek.eq.inputSource", "mic");
    d.setBool("vornek.eq.micMonitor", true);
    d.setDouble("vornek.eq.micGain", 3.5);
    EXPECT_TRUE(d.lastWriteSucceeded());
  }
  JsonFileUserDefaults again(file);
  EXPECT_EQ(again.string("vornek.eq.inputSource"), "mic");
  EXPECT_EQ(again.boolean("vornek.eq.micMonitor"), true);
  EXPECT_EQ(again.number("vornek.eq.micGain"), 3.5);
  again.removeValue("vornek.eq.micGain");
  EXPECT_FALSE(JsonFileUserDefaults(file).value("vornek.eq.micGain"));
  // Nothing but the document and its lock file is left in the folder: the temporary file was
  // renamed.
  std::vector<std::string> entries;
  for (auto& e : fs::directory_iterator(fs::path(file).parent_path())) {
    entries.push_back(e.path().filename().string());
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"defaults.json", "defaults.json.lock"}));
}

TEST_F(JsonFileUserDefaultsTest, CorruptFileReadsEmptyAndIsKeptAsideOnTheFirstWrite) {
  // Nested too deep to print or compare safely: 100,000 levels used to overflow the stack at
  // the first write, and tens of thousands made each write quadratic.
  const std::string deepArrays = std::string(100000, '[') + std::string(100000, ']');
  std::string deepObjects = "{";
  for (int i = 0; i < 100000; ++i) deepObjects += "\"a\":{";
  deepObjects += std::string(100001, '}');
  const std::string corrupts[] = {"{\"vornek.eq.micGain\": 3", "[1, 2]",   "",
                                  "\xff\xfe garbage",          deepArrays, deepObjects};
  for (const std::string& corrupt : corrupts) {
    SCOPED_TRACE(corrupt.substr(0, 40));
    writeFile(corrupt);
    fs::remove(file + ".corrupt");
    JsonFileUserDefaults d(file);
    EXPECT_FALSE(d.value("vornek.eq.micGain"));
    EXPECT_EQ(readFile(file), corrupt);  // untouched while only read
    d.setBool("vornek.eq.micMonitor", false);
    EXPECT_EQ(readFile(file + ".corrupt"), corrupt);
    EXPECT_EQ(JsonFileUserDefaults(file).boolean("vornek.eq.micMonitor"), false);
  }
}

TEST_F(JsonFileUserDefaultsTest, AnEditOnDiskIsSeenAndSurvivesTheNextChange) {
  JsonFileUserDefaults d(file);
  d.setBool("vornek.diagnostics", false);
  // Edited while the program runs, the way an editor saves: a new file renamed over the old.
  std::ofstream(file + ".edit") << R"({"vornek.diagnostics": true, "vornek.eq.micGain": 2})";
  fs::rename(file + ".edit", file);
  EXPECT_EQ(d.boolean("vornek.diagnostics"), true);
  d.setString("vornek.eq.inputSource", "system");
  JsonFileUserDefaults reread(file);
  EXPECT_EQ(reread.boolean("vornek.diagnostics"), true);
  EXPECT_EQ(reread.number("vornek.eq.micGain"), 2.0);
  EXPECT_EQ(reread.string("vornek.eq.inputSource"), "system");
  // Removed by hand: every value reads as absent, as in a fresh start.
  fs::remove(file);
  EXPECT_FALSE(d.value("vornek.diagnostics"));
}

TEST_F(JsonFileUserDefaultsTest, ProcessesChangingDifferentKeysKeepEachOthersChanges) {
  constexpr int kProcesses = 2;
  constexpr int kKeysEach = 60;
  auto key = [](int process, int i) {
    std::string k = "p";  // built by appending: GCC 12 warns falsely on "p" + std::string
    k += std::to_string(process);
    k += ".k";
    k += std::to_string(i);
    return k;
  };
  // The children wait on a pipe so that they start writing together.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
      }
      JsonFileUserDefaults d(file);
      bool allWritten = true;
      for (int i = 0; i < kKeysEach; ++i) {
        d.setDouble(key(p, i), i);
        allWritten = allWritten && d.lastWriteSucceeded();
      }
      ::_exit(allWritten ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  JsonFileUserDefaults d(file);
  std::vector<std::string> lost;
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kKeysEach; ++i) {
      if (d.number(key(p, i)) != double(i)) lost.push_back(key(p, i));
    }
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " keys lost, the first " << lost.front();
}

TEST_F(JsonFileUserDefaultsTest, WrongTypesReadAsAbsent) {
  writeFile(R"({"a": "yes", "b": 1, "c": true, "d": null, "e": 2.5})");
  JsonFileUserDefaults d(file);
  EXPECT_FALSE(d.boolean("a"));
  EXPECT_FALSE(d.boolean("b"));
  EXPECT_FALSE(d.string("b"));
  EXPECT_FALSE(d.number("c"));
  EXPECT_FALSE(d.number("d"));
  EXPECT_EQ(d.number("b"), 1.0);
  EXPECT_EQ(d.number("e"), 2.5);
  EXPECT_EQ(d.string("a"), "yes");
}

TEST_F(JsonFileUserDefaultsTest, UnwritableLocationKeepsValuesInMemory) {
  writeFile("{}");
  // A regular file where the folder should be: no directory can be made under it.
  JsonFileUserDefaults d((fs::path(file) / "defaults.json").string());
  d.setString("k", "v");
  EXPECT_FALSE(d.lastWriteSucceeded());
  EXPECT_EQ(d.string("k"), "v");
}

TEST(UserDefaultsPath, FollowsXdgConfigHomeThenHome) {
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  const char* oldHome = std::getenv("HOME");
  std::string savedXdg = oldXdg ? oldXdg : "", savedHome = oldHome ? oldHome : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(JsonFileUserDefaults::defaultPath(), "/cfg/vornek-eq/defaults.json");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(JsonFileUserDefaults::defaultPath(), "/home/u/.config/vornek-eq/defaults.json");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(JsonFileUserDefaults::defaultPath());
  if (oldXdg) ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
}

TEST(InMemoryUserDefaults, SwitchesReadLikeDesktopBooleans) {
  InMemoryUserDefaults d;
  EXPECT_FALSE(d.flag("vornek.diagnostics")) << "absent";
  const std::pair<nlohmann::json, bool> rows[] = {
      {true, true},
      {false, false},
      {1, true},
      {0, false},
      {2.5, true},
      {"YES", true},
      {"true", true},
      {"1", true},
      {"no", false},
      {"on", false},
      {"", false},
      {nullptr, false},
      {nlohmann::json::array({1}), false},
  };
  for (const auto& [stored, on] : rows) {
    d.setValue("vornek.diagnostics", stored);
    EXPECT_EQ(d.flag("vornek.diagnostics"), on) << stored.dump();
  }
}

TEST(InMemoryUserDefaults, StoresTypedValues) {
  InMemoryUserDefaults d;
  EXPECT_FALSE(d.string("x"));
  d.setString("x", "system");
  d.setDouble("g", 12);
  EXPECT_EQ(d.string("x"), "system");
  EXPECT_EQ(d.number("g"), 12.0);
  d.removeValue("x");
  EXPECT_FALSE(d.value("x"));
}

}  // namespace
}  // namespace vornek
