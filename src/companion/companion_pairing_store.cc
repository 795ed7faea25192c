#include "companion/companion_pairing_store.h"

#include <cstdio>
#include <random>

#include "companion/hex.h"
#include "platform/credential_store.h"
#include "platform/secure_random.h"
#include "platform/user_defaults.h"

namespace vornek {

namespace {

// Canonical upper-case text of a random (version 4) UUID. The identifier is not a secret, so
// where the secure source fails the standard library's random device may stand in.
std::string makeUuid() {
  uint8_t b[16];
  if (!secureRandomBytes(b, sizeof b)) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<uint8_t>(rd());
  }
  return uuidV4Text(b);
}

// A JSON object whose values are all texts; anything else reads as absent.
std::optional<nlohmann::json> textMap(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  for (auto& [k, x] : v.items()) {
    if (!x.is_string()) return std::nullopt;
  }
  return v;
}

std::optional<nlohmann::json> parseTextMap(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return textMap(doc);
}

std::string dump(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

CompanionPairingStore::CompanionPairingStore(std::shared_ptr<UserDefaults> d,
                                             std::shared_ptr<CredentialStore> c)
    : defaults(std::move(d)), credentials(std::move(c)) {
  auto stored = defaults->string(kMacIdKey);
  if (stored && !stored->empty()) {
    id = *stored;
  } else {
    id = makeUuid();
    defaults->setString(kMacIdKey, id);
  }

  // An older version kept the tokens among the preferences, readable by anything that reads
  // the user's files: migrateLegacyTokens() moves them into the protected store. Until then
  // they answer from here, beneath the store's newer copy.
  if (auto old = defaults->value(kTokensKey)) {
    if (auto oldMap = textMap(*old)) {
      legacyTokens = std::move(*oldMap);
    } else {
      defaults->removeValue(kTokensKey);  // not a token map: nothing to keep
    }
  }
}

bool CompanionPairingStore::hasLegacyTokens() {
  std::lock_guard<std::mutex> g(stateLock);
  return legacyTokens.has_value();
}

bool CompanionPairingStore::migrateLegacyTokens() {
  std::lock_guard<std::mutex> g(writeLock);
  uint64_t forgets;
  {
    std::lock_guard<std::mutex> s(stateLock);
    if (!legacyTokens) return true;
    forgets = forgetCount;
  }
  nlohmann::json merged = readTokensLocked();
  const bool stored = credentials->write(kTokensKey, dump(merged));
  {
    std::lock_guard<std::mutex> s(stateLock);
    if (forgetCount != forgets) return false;  // forgotten meanwhile: its removal follows
    legacyTokens.reset();
    if (stored) {
      unsavedTokens.reset();
    } else {
      unsavedTokens = std::move(merged);  // the preferences keep them until a write succeeds
    }
  }
  if (stored) defaults->removeValue(kTokensKey);
  return stored;
}

nlohmann::json CompanionPairingStore::withLegacyLocked(nlohmann::json stored) const {
  if (!legacyTokens) return stored;
  nlohmann::json merged = *legacyTokens;
  for (auto& [k, v] : stored.items()) merged[k] = v;  // the protected copy is newer
  return merged;
}

nlohmann::json CompanionPairingStore::readTokensLocked() {
  {
    std::lock_guard<std::mutex> g(stateLock);
    if (unsavedTokens) return *unsavedTokens;
  }
  auto map = parseTextMap(credentials->read(kTokensKey));
  std::lock_guard<std::mutex> g(stateLock);
  return withLegacyLocked(map ? std::move(*map) : nlohmann::json::object());
}

std::optional<std::vector<uint8_t>> CompanionPairingStore::pairedToken(std::string_view clientId) {
  std::optional<nlohmann::json> known;
  {
    std::lock_guard<std::mutex> g(stateLock);
    known = unsavedTokens;
  }
  nlohmann::json tokens;
  if (known) {
    tokens = std::move(*known);
  } else {
    // Without any lock: a lookup must not queue behind a write that waits for a prompt.
    auto stored = parseTextMap(credentials->read(kTokensKey));
    std::lock_guard<std::mutex> g(stateLock);
    // A write that failed or a forget while the store answered is newer than its answer.
    if (unsavedTokens) {
      tokens = *unsavedTokens;
    } else {
      tokens = withLegacyLocked(stored ? std::move(*stored) : nlohmann::json::object());
    }
  }
  auto it = tokens.find(std::string(clientId));
  if (it == tokens.end()) return std::nullopt;
  auto bytes = hexDecode(it->get<std::string>());
  // An empty entry is no key at all: HMAC with it would be a proof anyone can make.
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

std::optional<CompanionPairingStore::Pairing> CompanionPairingStore::registerPairing(
    std::string_view clientId, std::string_view name) {
  auto token = randomBytes(kTokenBytes);
  if (!token) return std::nullopt;
  return registerPairing(clientId, name, std::move(*token));
}

CompanionPairingStore::Pairing CompanionPairingStore::registerPairing(std::string_view clientId,
                                                                      std::string_view name,
                                                                      std::vector<uint8_t> token) {
  std::lock_guard<std::mutex> g(writeLock);
  uint64_t forgets;
  {
    std::lock_guard<std::mutex> s(stateLock);
    forgets = forgetCount;
  }
  nlohmann::json tokens = readTokensLocked();
  tokens[std::string(clientId)] = hexEncode(token);
  Pairing result{std::move(token), credentials->write(kTokensKey, dump(tokens))};
  {
    std::lock_guard<std::mutex> s(stateLock);
    if (forgetCount != forgets) {
      // Forgotten while the store was writing: the forget's own removal follows, and this
      // token must not be handed out.
      result.stored = false;
      return result;
    }
    if (result.stored) {
      unsavedTokens.reset();
    } else {
      unsavedTokens = std::move(tokens);
    }
  }
  auto names = defaults->value(kNamesKey);
  nlohmann::json nameMap =
      names ? textMap(*names).value_or(nlohmann::json::object()) : nlohmann::json::object();
  nameMap[std::string(clientId)] = std::string(name);
  defaults->setValue(kNamesKey, std::move(nameMap));
  return result;
}

void CompanionPairingStore::forgetInMemory() {
  std::lock_guard<std::mutex> g(stateLock);
  unsavedTokens = nlohmann::json::object();
  legacyTokens.reset();
  ++forgetCount;
}

bool CompanionPairingStore::forgetAll() {
  forgetInMemory();
  std::lock_guard<std::mutex> g(writeLock);
  uint64_t forgets;
  {
    std::lock_guard<std::mutex> s(stateLock);
    forgets = forgetCount;
  }
  bool removed = credentials->remove(kTokensKey);
  {
    // Whatever the store says, no token is valid any more in this run; once it confirms, it
    // is the store again that answers (unless another forget came meanwhile).
    std::lock_guard<std::mutex> s(stateLock);
    if (removed && forgetCount == forgets) unsavedTokens.reset();
  }
  defaults->removeValue(kNamesKey);
  defaults->removeValue(kTokensKey);
  return removed;
}

}  // namespace vornek
