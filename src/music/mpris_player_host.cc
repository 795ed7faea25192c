/*
 * Finds media players on the session D-Bus, reads their state and sends them commands, all by
 * blocking GDBus calls. A request for a role first becomes a bus name in Impl::resolve, which
 * lists the bus anew and, for the desktop role, asks the candidates for their status before
 * chooseDesktopPlayer ranks them. Requests to the player then go through Impl::call, which refuses
 * a player that timed out lately, and the answers are unpacked into a PlayerSnapshot or a
 * HostError. One non-recursive mutex guards the shared tables, so it must not be held while
 * calling a player or a helper that locks it.
 */
#include "music/mpris_player_host.h"

#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/uptime_clock.h"

namespace vornek {

namespace {

constexpr char kPath[] = "/org/mpris/MediaPlayer2";
constexpr char kPlayerIface[] = "org.mpris.MediaPlayer2.Player";
constexpr char kPropsIface[] = "org.freedesktop.DBus.Properties";
// How long a player is left alone after a time-out: one that times out at uptime 100 is asked
// again from 110 on.
constexpr double kUnresponsiveSeconds = 10;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Takes ownership of error and frees it, so the caller must not touch it afterwards; null gives a
// plain "failed" text. The time-out wording also covers Impl::call's immediate refusal of a
// recently hung player, since that carries the same code.
HostError errorFrom(GError* error, const char* what) {
  HostError e;
  if (!error) {
    e.message = std::string(what) + " failed";
    return e;
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    e.message = std::string("The player did not answer in time (") + what + ")";
  } else {
    // "GDBus.Error:org.mpris.MediaPlayer2.Player.Error.NotSupported: …": the player's own words
    // are what a user can read.
    g_dbus_error_strip_remote_error(error);
    e.message = std::string(what) + ": " + error->message;
  }
  g_error_free(error);
  return e;
}

// Object paths are accepted as well as strings because mpris:trackid arrives as either. Null or
// another type gives "". The text is copied, so it outlives v.
std::string stringOf(GVariant* v) {
  if (!v) return "";
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    return g_variant_get_string(v, nullptr);
  }
  return "";
}

std::optional<int64_t> integerOf(GVariant* v) {
  if (!v) return std::nullopt;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT64)) {
    // A value above INT64_MAX is capped there, since a plain cast would make it negative: 2^63
    // becomes 2^63 - 1.
    return static_cast<int64_t>(std::min<guint64>(g_variant_get_uint64(v), INT64_MAX));
  }
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE)) {
    double d = g_variant_get_double(v);
    // Converting a double outside int64's range is undefined behaviour, and that range ends near
    // 9.22e18, so NaN, infinities and magnitudes from 9e18 up give no value. The fraction is cut
    // off: 1500.9 gives 1500.
    if (std::isfinite(d) && std::fabs(d) < 9e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Calls visit(key, value) for each entry of an a{sv} dictionary.
template <typename Visit>
void forEachEntry(GVariant* dict, Visit visit) {
  GVariantIter iter;
  g_variant_iter_init(&iter, dict);
  const char* key;
  GVariant* value;
  // The & borrows the key from the dictionary, while each value comes with its own reference,
  // which VariantPtr drops after the visit. A visitor must copy what it wants to keep.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    VariantPtr owned(value);
    visit(std::string_view(key), value);
  }
}

// Sets only the fields whose keys are present and skips unknown keys. A value of the wrong type
// becomes empty instead of failing the whole read.
void readMetadata(GVariant* dict, PlayerSnapshot& s) {
  forEachEntry(dict, [&s](std::string_view k, GVariant* value) {
    if (k == "mpris:trackid") {
      s.trackId = stringOf(value);
    } else if (k == "xesam:title") {
      s.title = stringOf(value);
    } else if (k == "xesam:artist") {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
        gsize n = 0;
        const gchar** names = g_variant_get_strv(value, &n);
        for (gsize i = 0; i < n; ++i) s.artists.emplace_back(names[i]);
        // g_variant_get_strv allocates only the array; the strings belong to value. So the array
        // alone is freed, once the names are copied.
        g_free(names);
      } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        s.artists.emplace_back(g_variant_get_string(value, nullptr));
      }
    } else if (k == "xesam:album") {
      s.album = stringOf(value);
    } else if (k == "mpris:length") {
      s.lengthUs = integerOf(value);
    } else if (k == "mpris:artUrl") {
      s.artUrl = stringOf(value);
    } else if (k == "xesam:url") {
      s.url = stringOf(value);
    } else if (k == "xesam:asText") {
      s.lyrics = stringOf(value);
    }
  });
}

// The player interface's properties (a GetAll answer's dictionary).
void readProperties(GVariant* dict, PlayerSnapshot& s) {
  forEachEntry(dict, [&s](std::string_view k, GVariant* value) {
    if (k == "PlaybackStatus") {
      s.playbackStatus = stringOf(value);
    } else if (k == "Volume" && g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) {
      double v = g_variant_get_double(value);
      if (std::isfinite(v)) s.volume = v;
    } else if (k == "Metadata" && g_variant_is_of_type(value, G_VARIANT_TYPE_VARDICT)) {
      readMetadata(value, s);
    }
  });
}

}  // namespace

PlayerSnapshot MprisPlayerHost::snapshotFromProperties(std::string_view serialized) {
  // GVariant reads untrusted serialized data safely: what is not in normal form reads as
  // default values.
  GBytes* bytes = g_bytes_new(serialized.data(), serialized.size());
  // The new variant has a floating reference, and sinking it gives dict one it owns. The variant
  // keeps its own hold on the bytes, so they can be released right after.
  VariantPtr dict(
      g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE_VARDICT, bytes, FALSE)));
  g_bytes_unref(bytes);
  PlayerSnapshot s;
  readProperties(dict.get(), s);
  return s;
}

// Methods that use the guarded fields lock the mutex themselves, so a caller must not already hold
// it.
struct MprisPlayerHost::Impl {
  std::function<std::optional<std::string>()> pinned;
  std::mutex mutex;
  GDBusConnection* bus = nullptr;            // guarded by mutex; thread-safe once made
  std::map<std::string, double> lastPlayed;  // guarded by mutex
  // Bus names that let a call time out, until when they are left alone. A player that hangs
  // would otherwise cost a 2 s time-out for every one of the several calls a poll makes.
  std::map<std::string, double> unresponsiveUntil;  // guarded by mutex
  std::string lastControlled;                       // bus name; guarded by mutex
  // Identity per bus name and the unique name that owned it when read: a player that quits
  // and another that takes the same name are told apart.
  std::map<std::string, std::pair<std::string, std::string>> identities;  // guarded by mutex

  static double now() { return UptimeClock::system().nowSeconds(); }

  bool unresponsive(const std::string& busName) {
    std::lock_guard lock(mutex);
    auto it = unresponsiveUntil.find(busName);
    return it != unresponsiveUntil.end() && it->second > now();
  }

  // Connects on first use and keeps the connection. A failed attempt leaves bus null, so the next
  // call tries again; callers must check for null.
  GDBusConnection* connection() {
    std::lock_guard lock(mutex);
    if (!bus) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return bus;
  }

  // Returns the reply, or null on failure with error filled in if the caller passed one. A
  // floating params is consumed on every path. The lock covers only the table look-ups, not the
  // wait, so a slow player does not hold up threads that talk to others.
  VariantPtr call(const std::string& busName, const char* iface, const char* method,
                  GVariant* params, const GVariantType* replyType, GError** error) {
    GDBusConnection* c = connection();
    if (!c) {
      // Params that are not sent would stay unowned; sinking and then dropping the reference frees
      // them.
      if (params) g_variant_unref(g_variant_ref_sink(params));
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, "no session bus");
      return nullptr;
    }
    // Refuses without touching the bus. It returns before the table is written, so refusals do not
    // lengthen the wait; only a real time-out starts a new one.
    if (unresponsive(busName)) {
      if (params) g_variant_unref(g_variant_ref_sink(params));
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "recently timed out");
      return nullptr;
    }
    GError* local = nullptr;
    // NO_AUTO_START keeps a request to a player that has just quit from making the bus launch it.
    // GDBus reports a reply that does not fit replyType as an error, so callers can unpack with a
    // fixed format.
    VariantPtr reply(g_dbus_connection_call_sync(c, busName.c_str(), kPath, iface, method, params,
                                                 replyType, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                 kCallTimeoutMs, nullptr, &local));
    if (local && g_error_matches(local, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      std::lock_guard lock(mutex);
      unresponsiveUntil[busName] = now() + kUnresponsiveSeconds;
    }
    if (local) {
      if (error) {
        g_propagate_error(error, local);
      } else {
        g_error_free(local);
      }
    }
    return reply;
  }

  // Asks the bus itself, not a player, so it bypasses call() and its time-out table. No connection
  // or no answer gives an empty list, which reads as no player running.
  std::vector<std::string> playerNames() {
    std::vector<std::string> names;
    GDBusConnection* c = connection();
    if (!c) return names;
    VariantPtr reply(g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
    if (!reply) return names;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(as)", &iter);
    const char* name;
    while (g_variant_iter_next(iter, "&s", &name)) {
      if (std::string(name).rfind(kBusPrefix, 0) == 0) names.emplace_back(name);
    }
    g_variant_iter_free(iter);
    return names;
  }

  // Also records the moment when the status is Playing, so choosing a desktop player refreshes the
  // times that the ranking uses.
  std::string playbackStatus(const std::string& busName) {
    VariantPtr reply =
        call(busName, kPropsIface, "Get", g_variant_new("(ss)", kPlayerIface, "PlaybackStatus"),
             G_VARIANT_TYPE("(v)"), nullptr);
    if (!reply) return "";
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    VariantPtr owned(inner);
    std::string status = stringOf(inner);
    if (status == "Playing") notePlaying(busName);
    return status;
  }

  void notePlaying(const std::string& busName) {
    std::lock_guard lock(mutex);
    lastPlayed[busName] = now();
  }

  std::optional<std::string> resolve(PlayerRole role) {
    std::vector<std::string> names = playerNames();
    if (role == PlayerRole::spotify) {
      if (std::find(names.begin(), names.end(), kSpotifyBusName) != names.end()) {
        return std::string(kSpotifyBusName);
      }
      return std::nullopt;
    }
    std::vector<Candidate> candidates;
    for (const auto& name : names) {
      // A prefix test, wider than the exact match above: a name that continues Spotify's, such as
      // one ending in .instance42, is no desktop candidate either.
      if (name.rfind(kSpotifyBusName, 0) == 0) continue;
      // The status is read before locking, because playbackStatus can block for 2 s and takes the
      // mutex itself. Reading it before the lastPlayed look-up also gives a player that is playing
      // now its fresh time.
      Candidate c{name, playbackStatus(name), std::nullopt};
      std::lock_guard lock(mutex);
      if (auto it = lastPlayed.find(name); it != lastPlayed.end()) c.lastPlayed = it->second;
      c.lastControlled = name == lastControlled;
      candidates.push_back(std::move(c));
    }
    // The loop's guard has ended by now, so pinned() runs without the mutex and may take locks of
    // its own.
    return chooseDesktopPlayer(std::move(candidates), pinned ? pinned() : std::nullopt);
  }

  // The unique connection name, such as :1.42, that owns busName now, or "" when there is none or
  // the bus does not answer.
  std::string owner(const std::string& busName) {
    GDBusConnection* c = connection();
    if (!c) return "";
    VariantPtr reply(g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", busName.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, nullptr));
    if (!reply) return "";
    const char* unique = nullptr;
    g_variant_get(reply.get(), "(&s)", &unique);
    return unique ? unique : "";
  }

  // The player's own name (MPRIS Identity); the bus name's last part when it gives none.
  std::string identity(const std::string& busName) {
    // The owner is read before the name: if the player is replaced in between, the entry carries
    // the old owner, and the next call sees the mismatch and reads the name again.
    const std::string unique = owner(busName);
    {
      std::lock_guard lock(mutex);
      auto it = identities.find(busName);
      if (it != identities.end() && it->second.first == unique) return it->second.second;
    }
    std::string name;
    VariantPtr reply = call(busName, kPropsIface, "Get",
                            g_variant_new("(ss)", "org.mpris.MediaPlayer2", "Identity"),
                            G_VARIANT_TYPE("(v)"), nullptr);
    if (reply) {
      GVariant* inner = nullptr;
      g_variant_get(reply.get(), "(v)", &inner);
      VariantPtr owned(inner);
      name = stringOf(inner);
    }
    if (name.empty()) {
      // sizeof counts the closing NUL, hence the minus one: the prefix is 23 characters long.
      // org.mpris.MediaPlayer2.vlc.instance1234 leaves vlc.instance1234, and the cut at the dot
      // leaves vlc.
      name = busName.substr(sizeof kBusPrefix - 1);
      // "vlc.instance1234" is VLC's second instance; the instance part means nothing to a user.
      if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    }
    std::lock_guard lock(mutex);
    identities[busName] = {unique, name};
    return name;
  }
};

MprisPlayerHost::MprisPlayerHost(std::function<std::optional<std::string>()> pinnedPlayer)
    : impl(std::make_unique<Impl>()) {
  impl->pinned = std::move(pinnedPlayer);
}

MprisPlayerHost::~MprisPlayerHost() {
  if (impl->bus) g_object_unref(impl->bus);
}

// Takes the full bus name or the part after the prefix. Only the beginning is compared, so
// chromium.instance77 counts as chromium.
bool MprisPlayerHost::isBrowserInstance(const std::string& busName) {
  std::string rest =
      busName.rfind(kBusPrefix, 0) == 0 ? busName.substr(sizeof kBusPrefix - 1) : busName;
  for (const char* browser : {"chromium", "chrome", "firefox", "brave", "vivaldi", "opera",
                              "microsoft-edge", "epiphany"}) {
    if (rest.rfind(browser, 0) == 0) return true;
  }
  return rest.rfind("plasma-browser-integration", 0) == 0;
}

std::vector<PlayerHost::PlayerInfo> MprisPlayerHost::players() {
  std::vector<PlayerInfo> out;
  for (const auto& name : impl->playerNames()) {
    if (name.rfind(kSpotifyBusName, 0) == 0) continue;
    out.push_back({name, impl->identity(name)});
  }
  // The bus promises no order for its names; sorting by id keeps the list steady between polls.
  std::sort(out.begin(), out.end(),
            [](const PlayerInfo& a, const PlayerInfo& b) { return a.id < b.id; });
  return out;
}

std::optional<PlayerHost::PlayerInfo> MprisPlayerHost::playerFor(PlayerRole role) {
  auto name = busNameFor(role);
  if (!name) return std::nullopt;
  return PlayerInfo{*name, impl->identity(*name)};
}

std::optional<uint32_t> MprisPlayerHost::processIdFor(PlayerRole role) {
  auto name = busNameFor(role);
  GDBusConnection* c = impl->connection();
  if (!name || !c) return std::nullopt;
  VariantPtr reply(g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", name->c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply.get(), "(u)", &pid);
  if (pid == 0) return std::nullopt;
  return pid;
}

void MprisPlayerHost::noteControlled(PlayerRole role) {
  if (role != PlayerRole::desktop) return;
  // Resolved before locking, since resolve takes the same mutex. When no player is found the
  // stored name becomes empty and matches no candidate.
  auto name = busNameFor(role);
  std::lock_guard lock(impl->mutex);
  impl->lastControlled = name.value_or("");
}

// Works on its arguments alone, without the bus or shared state. Spotify is removed first, so not
// even a pin can select it; a pin that matches no candidate falls through to the ranking.
std::optional<std::string> MprisPlayerHost::chooseDesktopPlayer(
    std::vector<Candidate> candidates, const std::optional<std::string>& pinned) {
  candidates.erase(
      std::remove_if(candidates.begin(), candidates.end(),
                     [](const Candidate& c) { return c.busName.rfind(kSpotifyBusName, 0) == 0; }),
      candidates.end());
  if (pinned && !pinned->empty()) {
    for (const auto& c : candidates) {
      if (c.busName == *pinned || c.busName == kBusPrefix + *pinned) return c.busName;
    }
  }
  if (candidates.empty()) return std::nullopt;
  // Tuples compare left to right and false sorts before true, so each negated test puts its
  // matches first. The play time is negated so that the later one wins: paused players last seen
  // playing at 100 and 250 compare as -100 and -250, and the second is chosen. A paused browser
  // last seen at 300 loses to both, as its flag is compared earlier. The bus name settles the
  // remaining ties whatever the input order.
  auto key = [](const Candidate& c) {
    return std::make_tuple(!c.lastControlled, c.playbackStatus != "Playing",
                           !c.lastPlayed.has_value(), c.playbackStatus != "Paused",
                           isBrowserInstance(c.busName), -c.lastPlayed.value_or(0), c.busName);
  };
  return std::min_element(candidates.begin(), candidates.end(),
                          [&](const Candidate& a, const Candidate& b) { return key(a) < key(b); })
      ->busName;
}

std::optional<std::string> MprisPlayerHost::busNameFor(PlayerRole role) {
  return impl->resolve(role);
}

bool MprisPlayerHost::isRunning(PlayerRole role) { return busNameFor(role).has_value(); }

bool MprisPlayerHost::mayControl(PlayerRole, bool) { return true; }

// Gives an empty Read when no player fills the role, an error alone when its state could not be
// read, and otherwise a snapshot, whose position stays unset if that separate call fails.
PlayerHost::Read MprisPlayerHost::read(PlayerRole role) {
  auto name = busNameFor(role);
  if (!name) return {};
  GError* error = nullptr;
  VariantPtr all = impl->call(*name, kPropsIface, "GetAll", g_variant_new("(s)", kPlayerIface),
                              G_VARIANT_TYPE("(a{sv})"), &error);
  if (!all) {
    // A player that quit between the choice and the read is simply not running.
    if (error && g_dbus_error_is_remote_error(error)) {
      gchar* remote = g_dbus_error_get_remote_error(error);
      bool gone = remote && (std::string(remote) == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                             std::string(remote) == "org.freedesktop.DBus.Error.NameHasNoOwner");
      g_free(remote);
      if (gone) {
        g_error_free(error);
        return {};
      }
    }
    return {std::nullopt, errorFrom(error, "reading the player's state")};
  }
  PlayerSnapshot s;
  GVariant* dict = g_variant_get_child_value(all.get(), 0);
  VariantPtr ownedDict(dict);
  readProperties(dict, s);
  if (s.playbackStatus == "Playing") impl->notePlaying(*name);
  // Position is not announced in PropertiesChanged and many players leave it out of a cached
  // GetAll: read it on its own. A player without it reads as position 0.
  VariantPtr pos =
      impl->call(*name, kPropsIface, "Get", g_variant_new("(ss)", kPlayerIface, "Position"),
                 G_VARIANT_TYPE("(v)"), nullptr);
  if (pos) {
    GVariant* inner = nullptr;
    g_variant_get(pos.get(), "(v)", &inner);
    VariantPtr owned(inner);
    s.positionUs = integerOf(inner);
  }
  return {s, std::nullopt};
}

std::optional<HostError> MprisPlayerHost::transport(PlayerRole role, Transport op) {
  auto name = busNameFor(role);
  if (!name) return std::nullopt;  // a player that is not running is left alone
  // Indexed by the enumerator's value, so the order must be that of Transport; a moved or added
  // enumerator needs the same change here.
  static const char* const kMethods[] = {"PlayPause", "Pause", "Play", "Next", "Previous"};
  const char* method = kMethods[static_cast<int>(op)];
  GError* error = nullptr;
  if (!impl->call(*name, kPlayerIface, method, nullptr, nullptr, &error)) {
    return errorFrom(error, method);
  }
  return std::nullopt;
}

std::optional<HostError> MprisPlayerHost::setPosition(PlayerRole role, double seconds,
                                                      const PlayerSnapshot& current) {
  auto name = busNameFor(role);
  if (!name) return std::nullopt;
  // Negative times become 0, and so does NaN, because std::max keeps its first argument when the
  // comparison is false. 12.5 s becomes 12,500,000 µs.
  const auto targetUs = static_cast<int64_t>(std::max(0.0, seconds) * 1e6);
  const std::string& id = current.trackId;
  // The "o" format needs a well-formed object path, so the id is checked before use:
  // spotify:track:1 fails for want of a leading slash. MPRIS uses a path ending in /NoTrack when
  // there is no current track.
  bool validTrack = !id.empty() && g_variant_is_object_path(id.c_str()) &&
                    id.find("/NoTrack") == std::string::npos;
  if (validTrack) {
    GError* error = nullptr;
    if (impl->call(*name, kPlayerIface, "SetPosition",
                   g_variant_new("(ox)", id.c_str(), static_cast<gint64>(targetUs)), nullptr,
                   &error)) {
      return std::nullopt;
    }
    // Only the outcome of Seek is reported. If SetPosition timed out, call() refuses the Seek at
    // once instead of waiting again.
    if (error) g_error_free(error);
  }
  // No usable track id (Spotify's may be a plain string) or SetPosition refused: seek by the
  // difference from the position read just before.
  int64_t offset = targetUs - current.positionUs.value_or(0);
  GError* error = nullptr;
  if (!impl->call(*name, kPlayerIface, "Seek", g_variant_new("(x)", static_cast<gint64>(offset)),
                  nullptr, &error)) {
    return errorFrom(error, "Seek");
  }
  return std::nullopt;
}

std::optional<HostError> MprisPlayerHost::setVolume(PlayerRole role, double fraction) {
  auto name = busNameFor(role);
  if (!name) return std::nullopt;
  GError* error = nullptr;
  // Volume is a property, so it is written through Properties.Set, which wants the value wrapped
  // in a variant (the "v"). The clamp sends 1.4 as 1.0.
  if (!impl->call(*name, kPropsIface, "Set",
                  g_variant_new("(ssv)", kPlayerIface, "Volume",
                                g_variant_new_double(std::clamp(fraction, 0.0, 1.0))),
                  nullptr, &error)) {
    return errorFrom(error, "setting the volume");
  }
  return std::nullopt;
}

}  // namespace vornek
