/*
 * Runs the pairing store through its edge cases on a memory, a file and a secret service backend,
 * then checks what happens when the backend refuses writes. A restart is played by building a new
 * store over the same defaults and credentials, so whatever the new store answers must have been
 * persisted. The cases form a table of lambdas, and the loop gives each one new defaults, a new
 * folder and a cleared token item. Assertions therefore hold only if no case depends on another.
 */
#include "companion/companion_pairing_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "companion/hex.h"
#include "platform/credential_store.h"
#include "platform/user_defaults.h"
#include "testing/temp_folder.h"

namespace vornek {
namespace {

namespace fs = std::filesystem;
using Key = CompanionPairingStore;

using TempFolder = vornek::testkit::TempFolder;

// One program's persistent state: the defaults and a credential backend that outlive a store,
// so a new store plays the part of the next launch.
struct Launches {
  std::shared_ptr<UserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
  std::shared_ptr<CredentialStore> credentials;
  // As the server does it, with the migration done at once.
  std::unique_ptr<CompanionPairingStore> launch() {
    auto store = std::make_unique<CompanionPairingStore>(defaults, credentials);
    // The result is ignored, so a store whose migration failed is still returned. The failed-write
    // test depends on that.
    store->migrateLegacyTokens();
    return store;
  }
};

// Canonical upper-case text of a version 4 UUID.
bool isUuidV4(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // Groups of 8-4-4-4-12 digits put the dashes at 8, 13, 18 and 23, which makes 36 characters in
    // all.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison rejects both a missing dash and a dash in a digit's place.
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  // Index 14 holds the version digit. Index 19 holds the variant, whose top two bits are 10, which
  // leaves only 8, 9, A and B.
  return id[14] == '4' && std::string_view("89AB").find(id[19]) != std::string_view::npos;
}

// make() may return null when the backend cannot be used on this machine; the loop then skips it.
struct Backend {
  const char* name;
  std::function<std::shared_ptr<CredentialStore>(const fs::path&)> make;
};

const Backend kBackends[] = {
    {"memory", [](const fs::path&) { return std::make_shared<InMemoryCredentialStore>(); }},
    {"file",
     [](const fs::path& d) {
       return std::make_shared<FileCredentialStore>((d / "credentials.json").string());
     }},
    {"secret service",
     [](const fs::path&) -> std::shared_ptr<CredentialStore> {
       if (!SecretServiceCredentialStore::available()) return nullptr;
       return std::make_shared<SecretServiceCredentialStore>();
     }},
};

// The edge cases of the pairing store, each from a fresh state, on every backend.
TEST(CompanionPairingStore, BehavesTheSameOnEveryBackend) {
  const std::string odd = "abc";
  // 64 characters, the even length of a real token, so only the final g can cause the rejection.
  const std::string notHex = std::string(63, 'a') + "g";
  struct Case {
    const char* why;
    std::function<void(Launches&)> check;
  };
  const Case cases[] = {
      {"macId is created once and read back at the next launch",
       [](Launches& l) {
         std::string id = l.launch()->macId();
         EXPECT_TRUE(isUuidV4(id)) << id;
         EXPECT_EQ(l.launch()->macId(), id);
         EXPECT_EQ(l.defaults->string(Key::kMacIdKey), id);
       }},
      {"an empty stored macId is replaced",
       [](Launches& l) {
         l.defaults->setString(Key::kMacIdKey, "");
         EXPECT_EQ(l.launch()->macId().size(), 36u);
       }},
      {"no token before any pairing or for an unknown TV",
       [](Launches& l) {
         auto s = l.launch();
         EXPECT_FALSE(s->pairedToken("tv-1"));
         ASSERT_TRUE(s->registerPairing("tv-1", "Den"));
         EXPECT_FALSE(s->pairedToken("tv-2"));
       }},
      {"a token survives a restart; pairing again replaces only that TV's token",
       [](Launches& l) {
         auto s = l.launch();
         auto first = s->registerPairing("tv-1", "Den");
         auto other = s->registerPairing("tv-2", "Kitchen");
         auto second = s->registerPairing("tv-1", "Den 2");
         ASSERT_TRUE(first && other && second);
         EXPECT_TRUE(second->stored);
         EXPECT_EQ(second->token.size(), 32u);
         EXPECT_NE(first->token, second->token);
         auto next = l.launch();
         EXPECT_EQ(next->pairedToken("tv-1"), second->token);
         EXPECT_EQ(next->pairedToken("tv-2"), other->token);
         auto names = l.defaults->value(Key::kNamesKey);
         ASSERT_TRUE(names);
         EXPECT_EQ((*names)["tv-1"], "Den 2");
       }},
      {"a stored token of odd length, not hex, or empty reads as no token",
       [&](Launches& l) {
         // The two-byte "ok" entry shows that a lookup accepts any non-empty hex and does not
         // insist on 32 bytes.
         nlohmann::json m = {{"odd", odd}, {"nothex", notHex}, {"empty", ""}, {"ok", "00ff"}};
         ASSERT_TRUE(l.credentials->write(Key::kTokensKey, m.dump()));
         auto s = l.launch();
         EXPECT_FALSE(s->pairedToken("odd"));
         EXPECT_FALSE(s->pairedToken("nothex"));
         EXPECT_FALSE(s->pairedToken("empty"));
         EXPECT_EQ(s->pairedToken("ok"), (std::vector<uint8_t>{0x00, 0xff}));
       }},
      {"a corrupt or foreign-shaped item reads as empty and is rewritten by a pairing",
       [](Launches& l) {
         // In turn: a parse failure, an array, an object with a non-text value and a bare text.
         // Each write replaces the token that the previous round's pairing stored.
         for (const char* item : {"not json", "[\"a\"]", "{\"tv-1\": 7}", "\"text\""}) {
           ASSERT_TRUE(l.credentials->write(Key::kTokensKey, item));
           auto s = l.launch();
           EXPECT_FALSE(s->pairedToken("tv-1")) << item;
           auto p = s->registerPairing("tv-1", "Den");
           ASSERT_TRUE(p);
           EXPECT_EQ(l.launch()->pairedToken("tv-1"), p->token) << item;
         }
       }},
      {"forgetAll removes every token and name and keeps macId",
       [](Launches& l) {
         auto s = l.launch();
         std::string id = s->macId();
         ASSERT_TRUE(s->registerPairing("tv-1", "Den"));
         ASSERT_TRUE(s->registerPairing("tv-2", "Kitchen"));
         EXPECT_TRUE(s->forgetAll());
         EXPECT_FALSE(s->pairedToken("tv-1"));
         EXPECT_FALSE(s->pairedToken("tv-2"));
         EXPECT_EQ(s->macId(), id);
         EXPECT_FALSE(l.defaults->value(Key::kNamesKey));
         auto next = l.launch();
         EXPECT_FALSE(next->pairedToken("tv-1"));
         EXPECT_EQ(next->macId(), id);
       }},
      {"a token map in the user defaults moves into the protected store",
       [](Launches& l) {
         const std::string token(64, 'a');
         l.defaults->setValue(Key::kTokensKey, nlohmann::json{{"old-tv", token}});
         ASSERT_TRUE(l.credentials->write(Key::kTokensKey, R"({"new-tv":"0b"})"));
         // Built directly because launch() would migrate at once, and the state before the move is
         // what is checked here.
         CompanionPairingStore before(l.defaults, l.credentials);
         // Both answer before the move; the move keeps both.
         EXPECT_EQ(before.pairedToken("old-tv"), hexDecode(token));
         EXPECT_EQ(before.pairedToken("new-tv"), hexDecode("0b"));
         // The constructor only reads a well-formed map; removing it is left to the migration.
         EXPECT_TRUE(l.defaults->value(Key::kTokensKey));
         auto s = l.launch();
         EXPECT_FALSE(l.defaults->value(Key::kTokensKey));
         EXPECT_EQ(s->pairedToken("new-tv"), hexDecode("0b"));
         EXPECT_EQ(s->pairedToken("old-tv"), hexDecode(token));
         // The defaults no longer hold the map, so this launch can answer only from the credential
         // store.
         EXPECT_EQ(l.launch()->pairedToken("old-tv"), hexDecode(token));
       }},
      {"a foreign-shaped value under the old key is dropped",
       [](Launches& l) {
         l.defaults->setValue(Key::kTokensKey, nlohmann::json::array({1, 2}));
         auto s = l.launch();
         EXPECT_FALSE(l.defaults->value(Key::kTokensKey));
         EXPECT_FALSE(s->pairedToken("1"));
       }},
  };
  for (const auto& b : kBackends) {
    for (const auto& c : cases) {
      TempFolder dir;
      Launches l;
      l.credentials = b.make(dir.path);
      if (!l.credentials) {
        std::cout << "[  SKIPPED ] " << b.name << ": no Secret Service on the session bus\n";
        // Leaves only the inner loop: the backend's remaining cases are skipped and the next
        // backend still runs.
        break;
      }
      l.credentials->remove(Key::kTokensKey);  // a keyring outlives the test
      SCOPED_TRACE(std::string(b.name) + ": " + c.why);
      c.check(l);
      // A failed ASSERT inside a case returns from its lambda only, so this removal still runs.
      l.credentials->remove(Key::kTokensKey);
    }
  }
}

// A store that cannot keep the token: the pairing is usable for this run only and the caller is
// told, so it can deny instead of handing out a token that a restart would lose.
TEST(CompanionPairingStore, AFailedWriteIsReportedAndKeptForThisRunOnly) {
  Launches l;
  auto memory = std::make_shared<InMemoryCredentialStore>();
  // The concrete pointer is kept because setFailWrites() is called on it later, while the stores
  // share the same object.
  l.credentials = memory;
  auto s = l.launch();
  auto kept = s->registerPairing("tv-1", "Den");
  ASSERT_TRUE(kept && kept->stored);

  memory->setFailWrites(true);
  auto lost = s->registerPairing("tv-2", "Kitchen");
  ASSERT_TRUE(lost);
  EXPECT_FALSE(lost->stored);
  EXPECT_EQ(s->pairedToken("tv-2"), lost->token);
  // The failed write left the whole merged map in memory, so the earlier pairing answers from
  // there along with the new one.
  EXPECT_EQ(s->pairedToken("tv-1"), kept->token);
  // A new store has no such map and sees only what the backend accepted.
  EXPECT_FALSE(l.launch()->pairedToken("tv-2"));

  // forgetAll that the store cannot confirm still forgets for this run.
  EXPECT_FALSE(s->forgetAll());
  // Without a confirmed removal the empty in-memory map stays in place, and lookups answer from it
  // without asking the backend.
  EXPECT_FALSE(s->pairedToken("tv-1"));
  EXPECT_FALSE(s->pairedToken("tv-2"));

  // The old preference copy stays until the protected store has taken it.
  Launches moving;
  // This backend is still refusing writes, so the migration inside launch() fails.
  moving.credentials = memory;
  moving.defaults->setValue(Key::kTokensKey, nlohmann::json{{"old-tv", "0a0b"}});
  auto m = moving.launch();
  EXPECT_TRUE(moving.defaults->value(Key::kTokensKey));
  // The failed migration moved the merged map into the unsaved copy, which answers for the rest of
  // this run.
  EXPECT_EQ(m->pairedToken("old-tv"), (std::vector<uint8_t>{0x0a, 0x0b}));
}

}  // namespace
}  // namespace vornek
