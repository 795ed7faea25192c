/*
 * Checks the credential stores through their common interface, then the rules particular to the
 * file and fallback ones. One test drives the same reads, writes and removals through a table of
 * backends, each built by a factory in its own temporary folder. The file tests inspect and alter
 * modes and contents on disk behind the store's back. The fallback test keeps raw pointers to both
 * inner stores, so it can make their writes fail and see which one holds an item.
 */
#include "platform/credential_store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "testing/temp_folder.h"

namespace vornek {
namespace {

namespace fs = std::filesystem;

using TempFolder = vornek::testkit::TempFolder;

// The backends a user may end up with; the Secret Service one only where a service answers
// (scripts/test-services starts gnome-keyring on a private bus).
struct Backend {
  const char* name;
  // Called twice with one folder it gives two separate objects, so an item the second one reads
  // must have been kept outside the first.
  std::function<std::unique_ptr<CredentialStore>(const fs::path&)> make;
  bool persistent = true;
  bool needsSecretService = false;
};

const Backend kBackends[] = {
    {"memory", [](const fs::path&) { return std::make_unique<InMemoryCredentialStore>(); }, false},
    {"file",
     [](const fs::path& dir) {
       // Nothing here creates the vornek-eq subfolder, so the store has to make it on the first
       // write.
       return std::make_unique<FileCredentialStore>((dir / "vornek-eq/credentials.json").string());
     }},
    {"secret service",
     [](const fs::path&) { return std::make_unique<SecretServiceCredentialStore>(); }, true, true},
};

TEST(CredentialStore, EveryBackendKeepsReplacesAndRemovesItems) {
  for (const auto& b : kBackends) {
    if (b.needsSecretService && !SecretServiceCredentialStore::available()) {
      std::cout << "[  SKIPPED ] " << b.name << ": no Secret Service on the session bus\n";
      continue;
    }
    TempFolder dir;
    auto store = b.make(dir.path);
    // The Secret Service is shared by the whole session rather than confined to the temporary
    // folder, so the process id keeps test runs going on at once off each other's items.
    const std::string key = "vornek.test." + std::to_string(::getpid());
    EXPECT_FALSE(store->read(key)) << b.name;
    EXPECT_TRUE(store->remove(key)) << b.name << ": removing nothing succeeds";
    ASSERT_TRUE(store->write(key, "{\"tv\":\"00ff\"}")) << b.name;
    EXPECT_EQ(store->read(key), "{\"tv\":\"00ff\"}") << b.name;
    ASSERT_TRUE(store->write(key, "second")) << b.name;
    // The second key must survive the removal of the first; it is removed at the end because a
    // persistent backend could keep it after the test.
    EXPECT_TRUE(store->write(key + ".other", "x")) << b.name;
    EXPECT_EQ(store->read(key), "second") << b.name;
    // A fresh instance sees what the first stored.
    if (b.persistent) {
      EXPECT_EQ(b.make(dir.path)->read(key), "second") << b.name;
    }
    EXPECT_TRUE(store->remove(key)) << b.name;
    EXPECT_FALSE(store->read(key)) << b.name;
    EXPECT_EQ(store->read(key + ".other"), "x") << b.name;
    EXPECT_TRUE(store->remove(key + ".other")) << b.name;
  }
}

// Uses lstat, so a symbolic link is judged itself and not its target. The mask drops the file
// type: a regular file's 0100600 becomes 0600. A path that has vanished gives 0.
mode_t modeOf(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Watches the folder while writes go on: every file that ever appears in it, the temporary ones
// included, is 0600, and the folder 0700, even under a umask that grants everything.
TEST(FileCredentialStore, NoOtherUserCanReadAtAnyMoment) {
  TempFolder dir;
  const fs::path folder = dir.path / "vornek-eq";
  // The umask belongs to the whole process, so the old one is put back once the watcher has ended.
  const mode_t oldMask = ::umask(0);
  FileCredentialStore store((folder / "credentials.json").string());
  // Creates the folder before the watcher starts, so it has something to open from its first pass.
  ASSERT_TRUE(store.write("k", "v0"));
  std::atomic<bool> done{false};
  std::atomic<int> looks{0}, bad{0};
  std::thread watcher([&] {
    while (!done) {
      if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
          if (e->d_name[0] == '.') continue;
          mode_t m = modeOf(folder / e->d_name);
          if (m != 0 && m != 0600) ++bad;  // 0: renamed away meanwhile
          ++looks;
        }
        ::closedir(d);
      }
    }
  });
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(store.write("k", std::to_string(i)));
  done = true;
  watcher.join();
  ::umask(oldMask);
  // Without this, a watcher that never saw a file would let the next check pass for nothing.
  EXPECT_GT(looks, 0);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "credentials.json"), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
}

TEST(FileCredentialStore, CorruptForeignOrWidenedFilesAreHandledSafely) {
  TempFolder dir;
  const fs::path folder = dir.path / "vornek-eq";
  const fs::path file = folder / "credentials.json";
  FileCredentialStore store(file.string());
  ASSERT_TRUE(store.write("k", "v"));

  // In turn: no JSON at all, the wrong top-level type, a value that is not text, and an empty
  // file.
  const char* shapes[] = {"not json", "[1,2]", "{\"k\": 5}", ""};
  for (const char* text : shapes) {
    // The stream truncates the file in place, keeping its owner and mode, and closes at the end of
    // the statement, so the read below sees the new text.
    std::ofstream(file) << text;
    EXPECT_FALSE(store.read("k")) << "'" << text << "' reads as empty";
    EXPECT_TRUE(store.write("k", "v")) << "and is replaced by the next write";
    EXPECT_EQ(store.read("k"), "v");
  }

  ::chmod(file.c_str(), 0644);
  // No write comes between the chmod and the mode check, so the read itself has to narrow 0644 to
  // 0600.
  EXPECT_EQ(store.read("k"), "v");
  EXPECT_EQ(modeOf(file), 0600u) << "a widened file is closed again";
  ::chmod(folder.c_str(), 0755);
  EXPECT_TRUE(store.write("k", "w"));
  EXPECT_EQ(modeOf(folder), 0700u) << "a widened folder is closed again";

  if (::geteuid() == 0) {  // only root can give the file away
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(store.read("k")) << "another user's file is not trusted";
    EXPECT_FALSE(store.write("k", "x")) << "nor replaced";
  }

  // The link leads to an ordinary folder this test has just made, so the link itself is what the
  // write must refuse.
  const fs::path link = dir.path / "link";
  fs::create_directory(dir.path / "elsewhere");
  fs::create_symlink(dir.path / "elsewhere", link);
  FileCredentialStore viaLink((link / "credentials.json").string());
  EXPECT_FALSE(viaLink.write("k", "v")) << "a symbolic link as the folder is refused";
}

TEST(FallbackCredentialStore, FailingPrimaryFallsBackAndTheNewestItemWins) {
  // The fallback store owns both objects; the raw pointers are good only while it lives.
  auto* primary = new InMemoryCredentialStore;
  auto* secondary = new InMemoryCredentialStore;
  FallbackCredentialStore store{std::unique_ptr<CredentialStore>(primary),
                                std::unique_ptr<CredentialStore>(secondary)};
  ASSERT_TRUE(store.write("k", "one"));
  EXPECT_EQ(primary->read("k"), "one");
  EXPECT_FALSE(secondary->read("k"));

  primary->setFailWrites(true);
  ASSERT_TRUE(store.write("k", "two"));
  EXPECT_TRUE(store.usingSecondary());
  EXPECT_EQ(store.read("k"), "two");
  EXPECT_EQ(secondary->read("k"), "two");

  // The primary could take writes again here, yet the store must not go back to it.
  primary->setFailWrites(false);
  ASSERT_TRUE(store.write("k", "three"));
  EXPECT_EQ(store.read("k"), "three") << "stays with the secondary for the run";
  EXPECT_TRUE(store.remove("k"));
  // Looks in both inner stores, since a copy left in either would outlive the removal.
  EXPECT_FALSE(primary->read("k"));
  EXPECT_FALSE(secondary->read("k"));

  secondary->setFailWrites(true);
  primary->setFailWrites(true);
  EXPECT_FALSE(store.write("k", "four")) << "nowhere to keep it: the caller hears so";
}

}  // namespace
}  // namespace vornek
