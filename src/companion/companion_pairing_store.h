#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornek {

class CredentialStore;
class UserDefaults;

// What survives restarts for the TV companion: this computer's identifier (macId) and, for each
// paired TV (its clientId), the token it proves it holds plus a display name.
//
// The token map is one credential item (clientId to lower-case hex token), so every
// read-modify-write is atomic under `writeLock`. When the credential store cannot keep a write,
// the map is kept in memory for the rest of the run and registerPairing says so, so the pairing
// flow can deny rather than hand out a token that would be gone after a restart.
//
// The credential store may take seconds to answer (a keyring asking for its password), so
// lookups never wait for a write in progress: they read the store concurrently, and a write
// that failed or a forget that happened meanwhile wins over what they read.
//
// Thread safety: every method may be called from any thread; macId() needs no lock. Every
// method but macId() and forgetInMemory() may wait for the credential store.
class CompanionPairingStore {
 public:
  static constexpr std::string_view kMacIdKey = "vornek.companion.macId";
  static constexpr std::string_view kTokensKey = "vornek.companion.pairedTokens";
  static constexpr std::string_view kNamesKey = "vornek.companion.pairedNames";
  static constexpr size_t kTokenBytes = 32;

  // Loads or creates macId and takes up a token map an older version left in the user
  // defaults; it answers lookups until migrateLegacyTokens() has moved it. Never calls the
  // credential store.
  CompanionPairingStore(std::shared_ptr<UserDefaults> defaults,
                        std::shared_ptr<CredentialStore> credentials);

  // Moves the older version's token map into the credential store, removing it from the
  // defaults only once the credential store has it. Whether nothing is left to move.
  bool migrateLegacyTokens();
  bool hasLegacyTokens();

  const std::string& macId() const { return id; }

  // The token of a paired TV; nothing when unknown, or when the stored entry is not strict
  // hexadecimal (that TV then has to pair again).
  std::optional<std::vector<uint8_t>> pairedToken(std::string_view clientId);

  struct Pairing {
    std::vector<uint8_t> token;  // 32 secure random bytes
    bool stored = false;         // false: valid for this run only; the caller should deny
  };
  // Makes and records a new token for clientId, replacing any earlier one. Nothing when the
  // system's secure random source fails: a token must never come from a predictable generator.
  std::optional<Pairing> registerPairing(std::string_view clientId, std::string_view name);
  // The same with a token the caller made from the secure random source.
  Pairing registerPairing(std::string_view clientId, std::string_view name,
                          std::vector<uint8_t> token);

  // Deletes every token and name; macId stays. Whether the credential store confirmed it.
  bool forgetAll();
  // The part of forgetAll that never waits for the store: from now on no token is valid in
  // this run, whatever the store still holds until forgetAll() has removed it.
  void forgetInMemory();

 private:
  nlohmann::json readTokensLocked();  // always an object; needs writeLock
  nlohmann::json withLegacyLocked(nlohmann::json stored) const;  // needs stateLock

  const std::shared_ptr<UserDefaults> defaults;
  const std::shared_ptr<CredentialStore> credentials;
  std::string id;  // constant after construction

  std::mutex writeLock;  // held across the store's calls: serialises read-modify-writes
  std::mutex stateLock;  // never held across a store call; after writeLock when both
  std::optional<nlohmann::json> unsavedTokens;  // guarded by stateLock; set while a write has
                                                // failed, and empty once forgotten
  uint64_t forgetCount = 0;                     // guarded by stateLock
  std::optional<nlohmann::json> legacyTokens;   // guarded by stateLock; until moved
};

}  // namespace vornek
