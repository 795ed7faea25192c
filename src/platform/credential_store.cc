/*
 * Keeps texts by key in one of several places: memory, a private JSON file, the desktop's Secret
 * Service, or a pair that moves from its primary to its secondary store once a write to the
 * primary fails. makeUserCredentialStore() picks among them by what the environment offers. The
 * file store loads the whole map, changes it and replaces the file, all under one lock. Reading
 * gives nothing both for a missing key and for a failed lookup, so callers cannot tell the two
 * apart; writing and removing report failure as false.
 */
#include "platform/credential_store.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace vornek {

// ---- In memory --------------------------------------------------------------------------------

std::optional<std::string> InMemoryCredentialStore::read(std::string_view key) {
  std::lock_guard<std::mutex> g(lock);
  auto it = items.find(key);
  if (it == items.end()) return std::nullopt;
  return it->second;
}

bool InMemoryCredentialStore::write(std::string_view key, std::string_view value) {
  std::lock_guard<std::mutex> g(lock);
  if (failWrites) return false;
  items.insert_or_assign(std::string(key), std::string(value));
  return true;
}

bool InMemoryCredentialStore::remove(std::string_view key) {
  std::lock_guard<std::mutex> g(lock);
  if (failWrites) return false;
  // Removing a key that is not there counts as success, as it does in the other stores.
  if (auto it = items.find(key); it != items.end()) items.erase(it);
  return true;
}

// While set, write() and remove() return false and leave the items alone; read() still answers.
void InMemoryCredentialStore::setFailWrites(bool fail) {
  std::lock_guard<std::mutex> g(lock);
  failWrites = fail;
}

// ---- File -------------------------------------------------------------------------------------

namespace {

// Creates the folder (and missing parents) 0700, or tightens our own existing folder to 0700.
bool ensurePrivateFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path() && !std::filesystem::exists(folder.parent_path(), ec)) {
    std::filesystem::create_directories(folder.parent_path(), ec);
  }
  // An existing entry is accepted here and judged by the checks that follow.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  // lstat() does not follow links, so a symbolic link in place of the folder is refused, as is a
  // folder of another user.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  // 077 covers the group and other bits: 0755 & 077 is 055, so the mode is reset, while 0700 gives
  // 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

// write() may take only part of the text, so p and left advance by what was taken: if 4096 of 5000
// bytes go out, the next call offers 904.
bool writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, or the loop could spin without progress.
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FileCredentialStore::FileCredentialStore(std::string p) : path(std::move(p)) {}

// A relative or empty variable is passed over, since the path must not depend on the working
// directory. With HOME=/home/u alone the result is
// /home/u/.local/share/vornek-eq/credentials.json.
std::optional<std::string> FileCredentialStore::defaultPath() {
  std::string base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    base = std::string(h) + "/.local/share";
  } else {
    return std::nullopt;
  }
  return base + "/vornek-eq/credentials.json";
}

// Nothing when the file exists but is not ours or cannot be read; an empty map when it is
// absent or not a JSON object of texts (a corrupt file is overwritten by the next write).
std::optional<std::map<std::string, std::string, std::less<>>> FileCredentialStore::loadLocked() {
  std::map<std::string, std::string, std::less<>> items;
  // With O_NOFOLLOW a symbolic link at this path fails with ELOOP, which ends in the "nothing"
  // result below rather than in an empty map.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return items;
    return std::nullopt;
  }
  struct stat st;
  // Checked on the open descriptor, so the answers belong to the very file that is read next.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::nullopt;
  }
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);  // someone widened it: close it again
  std::string text;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // With exceptions off, a parse error or an empty file yields a discarded value, which is not an
  // object.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return items;
  for (auto& [k, v] : doc.items()) {
    // Values of other types are left out, and so disappear from the file at the next write.
    if (v.is_string()) items.emplace(k, v.get<std::string>());
  }
  return items;
}

// Writes a temporary file and renames it over the target, so a reader finds either the old content
// or the new, never half of it. The caller holds the lock.
bool FileCredentialStore::storeLocked(
    const std::map<std::string, std::string, std::less<>>& items) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  if (!ensurePrivateFolder(target.parent_path())) return false;
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [k, v] : items) doc[k] = v;
  // Texts from the network are repaired before they reach us; replace anything else rather
  // than throw.
  const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // In the same folder, because rename() cannot cross file systems. mkostemp() replaces the X's in
  // this string, which then names the file to rename or unlink.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600 whatever the umask
  if (fd < 0) return false;
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  // close() stands first so that it runs even when an earlier step failed; its own error counts as
  // well.
  ok = (::close(fd) == 0) && ok;
  // On failure the previous credentials file is still in place, and only the temporary one goes.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The rename itself must survive a crash too.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place, so failing to open the folder does not turn the result into
  // an error.
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}

std::optional<std::string> FileCredentialStore::read(std::string_view key) {
  std::lock_guard<std::mutex> g(lock);
  auto items = loadLocked();
  if (!items) return std::nullopt;
  auto it = items->find(key);
  if (it == items->end()) return std::nullopt;
  return it->second;
}

bool FileCredentialStore::write(std::string_view key, std::string_view value) {
  // Held from load to store; otherwise two writers could load the same map and the later one would
  // drop the other's key.
  std::lock_guard<std::mutex> g(lock);
  auto items = loadLocked();
  // Treating an unreadable file as empty would replace all its items with this single one.
  if (!items) return false;
  items->insert_or_assign(std::string(key), std::string(value));
  return storeLocked(*items);
}

bool FileCredentialStore::remove(std::string_view key) {
  std::lock_guard<std::mutex> g(lock);
  auto items = loadLocked();
  if (!items) return false;
  auto it = items->find(key);
  // Nothing to remove, so the file is not rewritten.
  if (it == items->end()) return true;
  items->erase(it);
  if (items->empty()) {
    // Nothing secret left: no file at all.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  }
  return storeLocked(*items);
}

// ---- Secret Service ---------------------------------------------------------------------------

namespace {

// Built once, on first use. The zeroed struct also ends the attribute list after its one entry,
// and the attribute name must match the "key" passed to the libsecret calls below.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "com.zentrolabs.eq.Credential";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0].name = "key";
    v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return v;
  }();
  return &s;
}

constexpr const char* kSecretsName = "org.freedesktop.secrets";

// Asks the bus daemon in one of two ways: NameHasOwner takes the name and answers with a boolean,
// while any other method is called without arguments and must return a list of names to search. An
// error or a wait beyond 1000 ms counts as "no".
bool busHasName(GDBusConnection* bus, const char* method, const char* name) {
  GError* error = nullptr;
  GVariant* reply = nullptr;
  if (std::string_view(method) == "NameHasOwner") {
    reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", method, g_variant_new("(s)", name),
                                        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
                                        nullptr, &error);
    if (!reply) {
      g_clear_error(&error);
      return false;
    }
    gboolean has = false;
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
    return has;
  }
  reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  bool found = false;
  GVariantIter* it = nullptr;
  // "&s" borrows each string from the reply, so the reply is released only after the loop.
  const gchar* n = nullptr;
  g_variant_get(reply, "(as)", &it);
  while (g_variant_iter_loop(it, "&s", &n)) found = found || std::string_view(n) == name;
  g_variant_iter_free(it);
  g_variant_unref(reply);
  return found;
}

}  // namespace

bool SecretServiceCredentialStore::available() {
  // Without a bus address GLib would try X11 autolaunch and might start a bus of its own.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A systemd user session has its bus socket at this path, and GLib finds it there without the
    // variable.
    if (!runtime || ::access((std::string(runtime) + "/bus").c_str(), F_OK) != 0) return false;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // The service need not be running: an activatable name is started by the bus when it is first
  // called.
  bool has = busHasName(bus, "NameHasOwner", kSecretsName) ||
             busHasName(bus, "ListActivatableNames", kSecretsName);
  // GLib shares this connection within the process; only our reference is dropped.
  g_object_unref(bus);
  return has;
}

std::optional<std::string> SecretServiceCredentialStore::read(std::string_view key) {
  // A string_view need not end in a zero byte, which the C interface requires.
  const std::string k(key);
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "key", k.c_str(), nullptr);
  // An error and a missing item both leave value null, so the error itself is only freed.
  g_clear_error(&error);
  if (!value) return std::nullopt;
  // Copied first, because secret_password_free() wipes and releases the buffer.
  std::string out(value);
  secret_password_free(value);
  return out;
}

bool SecretServiceCredentialStore::write(std::string_view key, std::string_view value) {
  const std::string k(key), v(value);
  GError* error = nullptr;
  // An item already stored with the same key is updated rather than duplicated. The call blocks,
  // possibly while the user answers a prompt to unlock the keyring.
  gboolean ok =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "VORNEK EQ paired TVs",
                                 v.c_str(), nullptr, &error, "key", k.c_str(), nullptr);
  g_clear_error(&error);
  return ok;
}

bool SecretServiceCredentialStore::remove(std::string_view key) {
  const std::string k(key);
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "key", k.c_str(), nullptr);
  bool ok = error == nullptr;  // FALSE without an error only means there was nothing to clear
  g_clear_error(&error);
  return ok;
}

// ---- Fallback ---------------------------------------------------------------------------------

FallbackCredentialStore::FallbackCredentialStore(std::unique_ptr<CredentialStore> p,
                                                 std::unique_ptr<CredentialStore> s)
    : primary(std::move(p)), secondary(std::move(s)) {}

std::optional<std::string> FallbackCredentialStore::read(std::string_view key) {
  // Not under the lock: a write waiting for a keyring prompt must not hold up every read.
  // A write that falls back meanwhile removes the primary item only after the secondary has
  // it, so looking there second still finds it.
  if (fellBack.load()) return secondary->read(key);
  // A failed lookup looks like a missing item here, and both go on to the secondary store.
  if (auto v = primary->read(key)) return v;
  // Items a previous run had to leave in the secondary store.
  return secondary->read(key);
}

bool FallbackCredentialStore::write(std::string_view key, std::string_view value) {
  std::lock_guard<std::mutex> g(lock);
  // Once the primary has the new value, any copy in the secondary is outdated and is removed.
  if (!fellBack && primary->write(key, value)) {
    (void)secondary->remove(key);
    return true;
  }
  // If both stores refuse, fellBack stays as it was, so the next write tries the primary again.
  if (!secondary->write(key, value)) return false;
  if (!fellBack) (void)primary->remove(key);  // never let an older primary item win later
  // Set only after the secondary holds the value. Later writes then skip the primary.
  fellBack = true;
  return true;
}

bool FallbackCredentialStore::remove(std::string_view key) {
  std::lock_guard<std::mutex> g(lock);
  // Both, whichever is in use: an item left in either would come back at the next start.
  bool a = primary->remove(key);
  // A separate statement, so that a failure in the primary cannot short-circuit this removal.
  bool b = secondary->remove(key);
  return a && b;
}

// Tells of a write that fell back; finding an item in the secondary while reading does not set it.
bool FallbackCredentialStore::usingSecondary() { return fellBack.load(); }

// Without a usable home path the items live in memory and are lost at exit. Without a Secret
// Service the file is used alone; otherwise it becomes the secondary store behind the service.
std::unique_ptr<CredentialStore> makeUserCredentialStore() {
  auto path = FileCredentialStore::defaultPath();
  if (!path) return std::make_unique<InMemoryCredentialStore>();
  auto file = std::make_unique<FileCredentialStore>(*path);
  if (!SecretServiceCredentialStore::available()) return file;
  return std::make_unique<FallbackCredentialStore>(std::make_unique<SecretServiceCredentialStore>(),
                                                   std::move(file));
}

}  // namespace vornek
