#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vornek {

// The user's protected secrets (the TV tokens), one text item per key, readable only by the
// current user. A caller that needs a read-modify-write to be atomic keeps one item for the
// whole map and serialises its own calls.
//
// Thread safety: every method may be called from any thread.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The item, or nothing when it is absent or the store cannot be read.
  virtual std::optional<std::string> read(std::string_view key) = 0;
  // Whether the item is now stored durably. A failed write leaves the previous item.
  virtual bool write(std::string_view key, std::string_view value) = 0;
  // Whether the item is gone (also when there was none).
  virtual bool remove(std::string_view key) = 0;
};

// Kept in memory, for tests and the demo; writes can be made to fail.
class InMemoryCredentialStore : public CredentialStore {
 public:
  std::optional<std::string> read(std::string_view key) override;
  bool write(std::string_view key, std::string_view value) override;
  bool remove(std::string_view key) override;
  void setFailWrites(bool fail);

 private:
  std::mutex lock;
  std::map<std::string, std::string, std::less<>> items;  // guarded by lock
  bool failWrites = false;                                // guarded by lock
};

// One JSON object (key to text) in a file only the user can read, in a folder only the user can
// enter. Every write goes to a new file created 0600 (mkstemp) beside the old one, is synced and
// renamed over it, so there is no moment when the tokens sit in a file another user could
// open, nor a half-written file after a crash. A file or folder that is not the user's own is
// neither read nor written.
class FileCredentialStore : public CredentialStore {
 public:
  explicit FileCredentialStore(std::string path);

  // $XDG_DATA_HOME/vornek-eq/credentials.json, with $HOME/.local/share when XDG_DATA_HOME is
  // unset or not absolute; nothing when neither is usable.
  static std::optional<std::string> defaultPath();

  std::optional<std::string> read(std::string_view key) override;
  bool write(std::string_view key, std::string_view value) override;
  bool remove(std::string_view key) override;

 private:
  std::optional<std::map<std::string, std::string, std::less<>>> loadLocked();
  bool storeLocked(const std::map<std::string, std::string, std::less<>>& items);

  const std::string path;
  std::mutex lock;  // serialises this process's read-modify-writes of the file
};

// The desktop's Secret Service (GNOME Keyring, KeePassXC, KWallet's bridge) through libsecret.
// Items live in the default collection with the attribute "key".
class SecretServiceCredentialStore : public CredentialStore {
 public:
  // Whether a Secret Service owns (or can be activated for) its name on the session bus. Asks
  // the bus only: a missing service answers within milliseconds, so start-up never waits for a
  // libsecret call that cannot succeed.
  static bool available();

  std::optional<std::string> read(std::string_view key) override;
  bool write(std::string_view key, std::string_view value) override;
  bool remove(std::string_view key) override;
};

// The primary store, falling back to the secondary when the primary cannot keep a write (a
// locked keyring, a service that went away). Once it has fallen back it stays with the
// secondary for the rest of the run, so the newest items are always where reads look first,
// and it removes the stale primary item. A primary write that succeeds removes the secondary's
// copy, so an old fallback file does not linger with tokens in it.
class FallbackCredentialStore : public CredentialStore {
 public:
  FallbackCredentialStore(std::unique_ptr<CredentialStore> primary,
                          std::unique_ptr<CredentialStore> secondary);
  std::optional<std::string> read(std::string_view key) override;
  bool write(std::string_view key, std::string_view value) override;
  bool remove(std::string_view key) override;
  bool usingSecondary();

 private:
  std::mutex lock;  // serialises writes and removals; reads never wait for it
  const std::unique_ptr<CredentialStore> primary, secondary;
  std::atomic<bool> fellBack{false};  // set under lock
};

// The user's store: the Secret Service with the 0600 file behind it when a service answers,
// else the file alone; in memory when there is no home folder at all.
std::unique_ptr<CredentialStore> makeUserCredentialStore();

}  // namespace vornek
