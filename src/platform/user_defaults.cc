#include "platform/user_defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/json_input.h"
#include "platform/settings_files.h"

namespace vornek {

namespace {

// An exclusive advisory lock on "<document>.lock", held across one read-modify-write so that
// two processes changing different keys both keep their change. The document itself cannot
// carry the lock: every write replaces it by rename, and a lock on the old inode would not stop
// a process that opened the new one. Without a lock file (an unwritable folder) the change goes
// ahead unlocked, as the write will most likely fail anyway.
class InterProcessLock {
 public:
  explicit InterProcessLock(const std::string& documentPath) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path target(documentPath);
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    fd = ::open((documentPath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~InterProcessLock() {
    if (fd >= 0) ::close(fd);  // closing releases the lock
  }
  InterProcessLock(const InterProcessLock&) = delete;
  InterProcessLock& operator=(const InterProcessLock&) = delete;

 private:
  int fd = -1;
};

}  // namespace

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  auto v = value(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
  auto v = value(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<double> UserDefaults::number(std::string_view key) const {
  auto v = value(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

bool UserDefaults::flag(std::string_view key) const {
  auto v = value(key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (!v->is_string()) return false;
  std::string text = v->get<std::string>();
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text == "true" || text == "yes" || text == "1";
}

std::optional<nlohmann::json> InMemoryUserDefaults::value(std::string_view key) const {
  std::lock_guard<std::mutex> guard(lock);
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

void InMemoryUserDefaults::setValue(std::string_view key, nlohmann::json v) {
  std::lock_guard<std::mutex> guard(lock);
  values.insert_or_assign(std::string(key), std::move(v));
}

void InMemoryUserDefaults::removeValue(std::string_view key) {
  std::lock_guard<std::mutex> guard(lock);
  auto it = values.find(key);
  if (it != values.end()) values.erase(it);
}

JsonFileUserDefaults::JsonFileUserDefaults(std::string filePath) : path(std::move(filePath)) {
  std::lock_guard<std::mutex> guard(lock);
  reloadIfChangedLocked();
}

JsonFileUserDefaults::FileStamp JsonFileUserDefaults::stampOfFile() const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
          int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

void JsonFileUserDefaults::reloadIfChangedLocked() const {
  const FileStamp stamp = stampOfFile();
  if (stamp == loadedStamp) return;
  reloadLocked(stamp);
}

void JsonFileUserDefaults::reloadLocked(const FileStamp& stamp) const {
  loadedStamp = stamp;
  document = nlohmann::json::object();
  fileWasCorrupt = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;  // missing or unreadable: empty
  std::stringstream text;
  text << in.rdbuf();
  JsonInput parsed = JsonInput::parse(text.str());
  if (parsed.ok() && parsed.value.is_object()) {
    document = std::move(parsed.value);
  } else {
    fileWasCorrupt = true;
  }
}

void JsonFileUserDefaults::reloadForChangeLocked() {
  // The file on disk is the truth unless our last write failed and it holds changes the disk
  // never got. Read it even when the stamp looks unchanged: a replaced file can get the freed
  // inode back, with the same size, within one tick of the file-system clock, and the stamp
  // would then hide another process's change.
  const FileStamp stamp = stampOfFile();
  if (lastWriteOk || stamp != loadedStamp) reloadLocked(stamp);
}

std::optional<std::string> JsonFileUserDefaults::defaultPath() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return (base / "vornek-eq" / "defaults.json").string();
}

std::optional<nlohmann::json> JsonFileUserDefaults::value(std::string_view key) const {
  std::lock_guard<std::mutex> guard(lock);
  reloadIfChangedLocked();
  auto it = document.find(key);
  if (it == document.end()) return std::nullopt;
  return *it;
}

void JsonFileUserDefaults::setValue(std::string_view key, nlohmann::json v) {
  std::lock_guard<std::mutex> guard(lock);
  InterProcessLock fileLock(path);
  reloadForChangeLocked();
  document[std::string(key)] = std::move(v);
  lastWriteOk = writeLocked();
}

void JsonFileUserDefaults::removeValue(std::string_view key) {
  std::lock_guard<std::mutex> guard(lock);
  InterProcessLock fileLock(path);
  reloadForChangeLocked();
  auto it = document.find(key);
  if (it == document.end()) return;
  document.erase(it);
  lastWriteOk = writeLocked();
}

bool JsonFileUserDefaults::lastWriteSucceeded() const {
  std::lock_guard<std::mutex> guard(lock);
  return lastWriteOk;
}

bool JsonFileUserDefaults::writeLocked() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (fileWasCorrupt) {
    fs::rename(target, fs::path(path + ".corrupt"), ec);
    if (!ec) fileWasCorrupt = false;
  }
  // A crash leaves the old document or the new one, never an empty file where the user's
  // choices were.
  if (!writeFileAtomically(target, document.dump(2) + "\n")) return false;
  loadedStamp = stampOfFile();  // our own version: nothing to read back
  return true;
}

}  // namespace vornek
