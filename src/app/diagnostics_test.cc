/*
 * Checks the diagnostics line, the choice of folder and the file writing against the real
 * environment and file system. The line test fills one LineInput in stages and compares the
 * resulting text after each stage. The folder tests share a fixture with its own temporary
 * directory, build paths inside it, point the environment variables at them where needed, and look
 * at what was chosen or left on disk.
 */
#include "app/diagnostics.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace vornek {
namespace {

namespace fs = std::filesystem;

const auto readAll = testkit::readFile;

TEST(Diagnostics, LineFormat) {
  diagnostics::LineInput in;
  in.now = 1767621789;  // 2026-01-05 14:03:09 UTC
  in.running = true;
  in.engineMode = "aggregate";
  in.outputDeviceName = "Desk Speakers";
  in.lastMsgSummary = "setBypassed(true)";
  in.dspSummary = "cb=10 in=0.5";
  EXPECT_EQ(diagnostics::line(in),
            "[2026-01-05 14:03:09 +0000] running=true mode=aggregate out=Desk Speakers "
            "airplay=false lastMsg=setBypassed(true) cb=10 in=0.5 underruns=0 err=none\n");
  in.error = "Tap failed";
  in.underruns = 3;
  in.isAirPlay = true;
  in.running = false;
  EXPECT_EQ(diagnostics::line(in),
            "[2026-01-05 14:03:09 +0000] running=false mode=aggregate out=Desk Speakers "
            "airplay=true lastMsg=setBypassed(true) cb=10 in=0.5 underruns=3 err=Tap failed\n");
  in.lastMsgSummary = "jsError:TypeError: x\n    at f (app.js:1)\r";
  in.error = "two\nlines";
  std::string text = diagnostics::line(in);
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "still one line: " << text;
  // The newline and the four spaces of indentation give five spaces before "at". The carriage
  // return becomes one space and the separator adds another, hence two before "cb=".
  EXPECT_NE(text.find("lastMsg=jsError:TypeError: x     at f (app.js:1)  cb="), std::string::npos);
  EXPECT_NE(text.find("err=two lines\n"), std::string::npos);
}

class DiagnosticsFolderTest : public ::testing::Test {
 protected:
  testkit::TempFolder folder{"diag"};
  // Must be declared after folder: members are initialised in declaration order and this one
  // copies its path.
  const fs::path base = folder.path;
  testkit::ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR"}, tmpEnv{"TMPDIR"};
};

TEST_F(DiagnosticsFolderTest, PrefersAPrivateRuntimeDir) {
  fs::path runtime = base / "run";
  fs::create_directory(runtime);
  chmod(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  EXPECT_EQ(diagnostics::folder(), runtime);
}

TEST_F(DiagnosticsFolderTest, FallsBackToAPerUserFolderUnderTmp) {
  fs::path shared = base / "shared";
  fs::create_directory(shared);
  // An explicit chmod is needed because the umask usually strips the write bits from a new
  // directory, which would then pass as private.
  chmod(shared.c_str(), 0777);
  setenv("XDG_RUNTIME_DIR", shared.c_str(), 1);  // writable by others: not used
  setenv("TMPDIR", base.c_str(), 1);
  auto dir = diagnostics::folder();
  fs::path expected = base / ("vornek-eq-" + std::to_string(geteuid()));
  ASSERT_EQ(dir, expected);
  struct stat st {};
  ASSERT_EQ(lstat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The folder exists by now, so mkdir fails with EEXIST and the ownership and mode check decides.
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(diagnostics::folder(), expected) << "found again on the next call";
}

TEST_F(DiagnosticsFolderTest, RefusesAPlantedLinkOrOpenFolder) {
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", base.c_str(), 1);
  fs::path name = base / ("vornek-eq-" + std::to_string(geteuid()));
  fs::path target = base / "victim";
  fs::create_directory(target);
  // The target itself would pass the check, so only the use of lstat, which does not follow the
  // link, makes folder() refuse.
  chmod(target.c_str(), 0700);
  fs::create_directory_symlink(target, name);
  EXPECT_EQ(diagnostics::folder(), std::nullopt) << "a link in place of the folder";
  fs::remove(name);
  fs::create_directory(name);
  chmod(name.c_str(), 0777);
  EXPECT_EQ(diagnostics::folder(), std::nullopt) << "a folder others can write";
}

TEST_F(DiagnosticsFolderTest, WritesReplaceTheWholeFile) {
  fs::path file = base / diagnostics::kFileName;
  ASSERT_TRUE(diagnostics::writeAtomically(file, "first line that is long\n"));
  ASSERT_TRUE(diagnostics::writeAtomically(file, "second\n"));
  EXPECT_EQ(readAll(file), "second\n");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(base)) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary files left behind";
  // The temporary file is created beside the target, so a missing parent directory already makes
  // mkstemp fail.
  EXPECT_FALSE(diagnostics::writeAtomically(base / "missing" / "f.txt", "x"));
}

}  // namespace
}  // namespace vornek
