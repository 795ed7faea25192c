#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vornek {

// The user's few persistent choices ("vornek.eq.inputSource", "vornek.companion.macId", ...),
// one value per key. Typed reads answer nothing when the key is absent or holds another type,
// so a hand-edited or outdated value is ignored rather than misread.
//
// Thread safety: every method may be called from any thread.
class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  virtual std::optional<nlohmann::json> value(std::string_view key) const = 0;
  virtual void setValue(std::string_view key, nlohmann::json value) = 0;
  virtual void removeValue(std::string_view key) = 0;

  std::optional<std::string> string(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;  // any JSON number
  // A hand-set switch, read as the desktop's boolean preferences are: true/false, a number
  // (non-zero is on) or the text "true", "yes" or "1" in any case; other values are off.
  bool flag(std::string_view key) const;

  void setString(std::string_view key, std::string_view v) { setValue(key, std::string(v)); }
  void setBool(std::string_view key, bool v) { setValue(key, v); }
  void setDouble(std::string_view key, double v) { setValue(key, v); }
};

// Values kept in memory only; for tests and for a program that must not touch the disk.
class InMemoryUserDefaults : public UserDefaults {
 public:
  std::optional<nlohmann::json> value(std::string_view key) const override;
  void setValue(std::string_view key, nlohmann::json value) override;
  void removeValue(std::string_view key) override;

 private:
  mutable std::mutex lock;
  std::map<std::string, nlohmann::json, std::less<>> values;  // guarded by lock
};

// One JSON object in a file, rewritten atomically (temporary file in the same folder, then
// rename) on every change. The file is read again whenever it changed on disk since this store
// last read or wrote it, so a value edited by hand (or by another instance) while the program
// runs is seen at the next read and is not overwritten by the next change. A missing,
// unreadable or corrupt file reads as empty and is left untouched until a value is set; the
// first write then keeps the corrupt file beside it as "<name>.corrupt" instead of destroying
// what the user may want back. Each change reads, modifies and replaces the file under an
// advisory lock on "<name>.lock" beside it, so processes sharing the file never lose each
// other's changes. A file nested deeper than JsonInput allows counts as corrupt.
class JsonFileUserDefaults : public UserDefaults {
 public:
  explicit JsonFileUserDefaults(std::string path);

  // $XDG_CONFIG_HOME/vornek-eq/defaults.json, with $HOME/.config when XDG_CONFIG_HOME is unset
  // or not absolute; nothing when neither is usable.
  static std::optional<std::string> defaultPath();

  std::optional<nlohmann::json> value(std::string_view key) const override;
  void setValue(std::string_view key, nlohmann::json value) override;
  void removeValue(std::string_view key) override;

  // Whether the last write reached the disk (false after a failed write; values stay in memory).
  bool lastWriteSucceeded() const;

 private:
  // What identifies one version of the file on disk; all zero while there is none.
  struct FileStamp {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modifiedNs = 0;
    bool operator==(const FileStamp&) const = default;
  };
  FileStamp stampOfFile() const;
  void reloadIfChangedLocked() const;               // caller holds lock
  void reloadLocked(const FileStamp& stamp) const;  // caller holds lock
  void reloadForChangeLocked();                     // caller holds lock and the file lock
  bool writeLocked();                               // caller holds lock

  const std::string path;
  mutable std::mutex lock;
  mutable nlohmann::json document = nlohmann::json::object();  // guarded by lock
  mutable bool fileWasCorrupt = false;                         // guarded by lock
  mutable FileStamp loadedStamp;                               // guarded by lock
  bool lastWriteOk = true;                                     // guarded by lock
};

}  // namespace vornek
