// Every text a user of the Linux program can see names Linux things. Scans the string literals
// of the program's C++ sources (tests left out) and the whole page under web/ for words of
// another platform; the few literals that are keys, wire strings or device-name matching, not
// text for people, are listed with the reason they stay.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Besides names, the things another platform has and a Linux desktop has not: status codes
// and error domains of its frameworks, its automation permission, its screen recording pane, a
// player called "Music", a built-in speaker as the only second output.
const char* const kForeignWords[] = {"macos",
                                     "mac os",
                                     "macbook",
                                     "system settings",
                                     "blackhole",
                                     "testflight",
                                     ".dmg",
                                     "kv218",
                                     "mac",
                                     "osstatus",
                                     "nsurlerror",
                                     "settings for automation",
                                     "screen recording settings",
                                     "music is not running",
                                     "on the built-in speaker"};

struct Allowed {
  const char* file;     // relative to the source root
  const char* literal;  // the whole literal, exactly
  const char* why;
};
const Allowed kAllowed[] = {
    {"src/app/build_info.cc", "    platform: \\\"macos-native-tap\\\",\\n",
     "the page's platform member, a wire string"},
    {"src/app/update_checker.cc", "macos", "the update document's key"},
    {"src/audio/engine_start_plan.cc", "blackhole", "matched against device names"},
    {"src/audio/engine_start_plan.cc", "macbook", "matched against device names"},
    {"src/audio/device_catalogue.cc", "blackhole", "matched against device names"},
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The foreign words in `text`; "mac" counts only as a word of its own (not "machine").
std::vector<std::string> foreignWordsIn(const std::string& text) {
  std::vector<std::string> found;
  const std::string l = lower(text);
  for (const char* word : kForeignWords) {
    const std::string w = word;
    for (size_t at = l.find(w); at != std::string::npos; at = l.find(w, at + 1)) {
      if (w == "mac" &&
          ((at > 0 && isWordChar(l[at - 1])) || (at + 3 < l.size() && isWordChar(l[at + 3])))) {
        continue;
      }
      found.push_back(w);
      break;
    }
  }
  return found;
}

// The string literals of a C++ source, comments and character literals skipped; raw strings
// are taken whole. Escapes are kept as written.
std::vector<std::string> cppLiterals(const std::string& src) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < src.size()) {
    if (src.compare(i, 2, "//") == 0) {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
    } else if (src.compare(i, 2, "/*") == 0) {
      i = src.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
    } else if (src[i] == 'R' && i + 1 < src.size() && src[i + 1] == '"' &&
               (i == 0 || !isWordChar(src[i - 1]))) {
      size_t open = src.find('(', i + 2);
      if (open == std::string::npos) break;
      std::string close(1, ')');
      close.append(src, i + 2, open - i - 2);
      close.push_back('"');
      size_t end = src.find(close, open + 1);
      if (end == std::string::npos) break;
      out.push_back(src.substr(open + 1, end - open - 1));
      i = end + close.size();
    } else if (src[i] == '"' || src[i] == '\'') {
      const char quote = src[i];
      std::string literal;
      for (++i; i < src.size() && src[i] != quote; ++i) {
        if (src[i] == '\\' && i + 1 < src.size()) literal += src[i++];
        literal += src[i];
      }
      ++i;
      if (quote == '"') out.push_back(literal);
    } else {
      ++i;
    }
  }
  return out;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path sourceRoot() {
  const char* dir = std::getenv("VORNEK_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::path();
}

bool allowed(const std::string& file, const std::string& literal) {
  return std::any_of(std::begin(kAllowed), std::end(kAllowed),
                     [&](const Allowed& a) { return file == a.file && literal == a.literal; });
}

bool isTestSource(const std::string& name) {
  return name.find("_test") != std::string::npos ||
         name.find("test_support") != std::string::npos ||
         name.find("test_helper") != std::string::npos || name.find("fuzzer") != std::string::npos;
}

TEST(LinuxWording, TheScannerFindsWhatItLooksFor) {
  EXPECT_EQ(cppLiterals("a(\"one\"); // \"not this\"\n/* \"nor\" */ b('\"', R\"x(raw \"q\")x\");"),
            (std::vector<std::string>{"one", "raw \"q\""}));
  EXPECT_EQ(foreignWordsIn("Open System Settings on your Mac"),
            (std::vector<std::string>{"system settings", "mac"}));
  EXPECT_TRUE(foreignWordsIn("the machine's macro, an emacs binding").empty());
  EXPECT_EQ(foreignWordsIn("Download Update (.dmg)"), std::vector<std::string>{".dmg"});
}

TEST(LinuxWording, ProgramAndPageTextsNameNoOtherPlatform) {
  const fs::path root = sourceRoot();
  ASSERT_FALSE(root.empty()) << "VORNEK_SOURCE_DIR not set (ctest sets it)";
  ASSERT_TRUE(fs::is_directory(root / "src")) << root;
  std::vector<std::string> findings;
  size_t scanned = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
    const fs::path& p = entry.path();
    if (!entry.is_regular_file() || !(p.extension() == ".cc" || p.extension() == ".h")) continue;
    if (isTestSource(p.filename().string())) continue;
    const std::string rel = fs::relative(p, root).generic_string();
    ++scanned;
    for (const std::string& literal : cppLiterals(readAll(p))) {
      if (allowed(rel, literal)) continue;
      for (const std::string& w : foreignWordsIn(literal)) {
        findings.push_back(rel + ": \"" + literal.substr(0, 80) + "\" says " + w);
      }
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(root / "web")) {
    const fs::path& p = entry.path();
    if (!entry.is_regular_file()) continue;
    const std::string ext = p.extension().string();
    if (ext != ".html" && ext != ".js" && ext != ".css" && ext != ".svg" && ext != ".json")
      continue;
    const std::string rel = fs::relative(p, root).generic_string();
    ++scanned;
    std::istringstream lines(readAll(p));
    std::string line;
    for (int n = 1; std::getline(lines, line); ++n) {
      for (const std::string& w : foreignWordsIn(line)) {
        findings.push_back(rel + ":" + std::to_string(n) + " says " + w);
      }
    }
  }
  EXPECT_GT(scanned, 20u);
  EXPECT_TRUE(findings.empty()) << [&] {
    std::string all;
    for (const auto& f : findings) all += f + "\n";
    return all;
  }();
}

}  // namespace
