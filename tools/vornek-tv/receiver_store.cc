/*
 * Keeps the receiver's identity and pairing tokens as two text entries in a credential store that
 * it owns. The tokens share one entry, a JSON object of hex strings, so reading or changing one
 * goes through the whole map, while the clientId entry is independent and survives forgetTokens().
 */
#include "receiver_store.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "companion/hex.h"
#include "platform/credential_store.h"
#include "platform/secure_random.h"

namespace vornek::tv {

namespace {

constexpr std::string_view kClientIdKey = "clientId";
constexpr std::string_view kTokensKey = "tokens";  // JSON object: macId to hex token

// Absent, unparsable or non-object text counts as an empty map; parse is told not to throw and
// yields a discarded value, which is not an object.
nlohmann::json tokenMap(CredentialStore& store) {
  auto text = store.read(kTokensKey);
  if (!text) return nlohmann::json::object();
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return nlohmann::json::object();
  return doc;
}

}  // namespace

ReceiverStore::ReceiverStore(std::unique_ptr<CredentialStore> s) : store(std::move(s)) {}
ReceiverStore::~ReceiverStore() = default;

std::unique_ptr<ReceiverStore> ReceiverStore::inFolder(const std::string& folder) {
  return std::make_unique<ReceiverStore>(
      std::make_unique<FileCredentialStore>(folder + "/" + std::string(kFileName)));
}

std::optional<std::string> ReceiverStore::defaultFolder() {
  // Relative paths are passed over, as the folder would then depend on where the program was
  // started.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') {
    return std::string(x) + "/vornek-tv";
  }
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    return std::string(h) + "/.local/share/vornek-tv";
  }
  return std::nullopt;
}

std::optional<std::string> ReceiverStore::clientId() {
  if (auto id = store->read(kClientIdKey); id && !id->empty()) return id;
  uint8_t b[16];
  if (!secureRandomBytes(b, sizeof b)) return std::nullopt;
  std::string id = uuidV4Text(b);
  // The id is handed out only once it is stored, otherwise the next start would make a different
  // one.
  if (!store->write(kClientIdKey, id)) return std::nullopt;
  return id;
}

std::optional<std::vector<uint8_t>> ReceiverStore::token(std::string_view macId) {
  auto map = tokenMap(*store);
  auto it = map.find(std::string(macId));
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return hexDecode(it->get<std::string>());
}

bool ReceiverStore::storeToken(std::string_view macId, const std::vector<uint8_t>& token) {
  auto map = tokenMap(*store);
  // Pairing again with the same computer replaces its token and leaves the others alone.
  map[std::string(macId)] = hexEncode(token);
  return store->write(kTokensKey, map.dump());
}

bool ReceiverStore::forgetTokens() { return store->remove(kTokensKey); }

size_t ReceiverStore::tokenCount() { return tokenMap(*store).size(); }

}  // namespace vornek::tv
