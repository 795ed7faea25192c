#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornek {
class CredentialStore;
}

namespace vornek::tv {

// What the receiver keeps between runs: its own clientId (made once) and one token per computer
// it paired with, keyed by the computer's macId, so that it never offers a computer's proof to
// another. One 0600 file in a 0700 folder ($XDG_DATA_HOME/vornek-tv/pairing.json), written
// atomically; the tokens are never printed.
//
// Thread safety: every method may be called from any thread (the file store serialises).
class ReceiverStore {
 public:
  static constexpr std::string_view kFileName = "pairing.json";

  explicit ReceiverStore(std::unique_ptr<CredentialStore> store);
  ~ReceiverStore();
  // The file in `folder`.
  static std::unique_ptr<ReceiverStore> inFolder(const std::string& folder);
  // $XDG_DATA_HOME/vornek-tv, or $HOME/.local/share/vornek-tv; nothing when neither is usable.
  static std::optional<std::string> defaultFolder();

  // This receiver's clientId, made and stored on first use; nothing when it cannot be stored.
  std::optional<std::string> clientId();
  std::optional<std::vector<uint8_t>> token(std::string_view macId);
  bool storeToken(std::string_view macId, const std::vector<uint8_t>& token);
  // Deletes every token (the clientId stays, so the computer's list shows one entry per box).
  bool forgetTokens();
  size_t tokenCount();

 private:
  std::unique_ptr<CredentialStore> store;
};

}  // namespace vornek::tv
