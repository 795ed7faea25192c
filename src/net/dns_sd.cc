/*
 * Builds instance names that fit a byte limit and advertises services through the Avahi daemon.
 * One publisher is shared by the process; advertise() adds an entry to its list and returns a
 * registration whose destruction withdraws it. Avahi's callbacks drive the rest from the poll's
 * thread: when the client reaches the running state the listed entries are published, and when the
 * daemon is lost their groups are freed and a new client is made. Other threads take the poll's
 * lock before touching the client, the list or an entry's changing fields.
 */
#include "net/dns_sd.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vornek::net {

namespace {

// The host as whole grapheme clusters, each re-encoded from its code points so that invalid
// bytes come out as U+FFFD.
std::vector<std::string> graphemes(std::string_view text) {
  // Stays empty if ICU cannot set up the iterator; the instance name then consists of prefix and
  // suffix alone.
  std::vector<std::string> out;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !ut || !it) {
    if (ut) utext_close(ut);
    return out;
  }
  // The iterator works on its own shallow clone, so moving `ut` in the loop does not disturb it.
  it->setText(ut, status);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    std::string cluster;
    UTEXT_SETNATIVEINDEX(ut, start);
    // Indexes are byte offsets into the UTF-8 text. A cluster may hold several code points: "e"
    // with a combining acute accent is 1 + 2 bytes and stays together.
    while (UTEXT_GETNATIVEINDEX(ut) < end) {
      UChar32 c = UTEXT_NEXT32(ut);
      if (c < 0) break;
      char buf[4];
      int32_t n = 0;
      UBool error = false;
      U8_APPEND(buf, n, 4, c, error);
      if (!error) cluster.append(buf, static_cast<size_t>(n));
    }
    out.push_back(std::move(cluster));
  }
  utext_close(ut);
  return out;
}

}  // namespace

std::string dnsSdInstanceName(std::string_view prefix, std::string_view host,
                              std::string_view suffix) {
  const size_t fixed = prefix.size() + suffix.size();
  // Falls to 0 when prefix and suffix use up the limit, where the plain subtraction would wrap to
  // a huge size_t.
  const size_t room = fixed < kDnsSdMaxInstanceNameBytes ? kDnsSdMaxInstanceNameBytes - fixed : 0;
  std::string kept;
  for (auto& g : graphemes(host)) {
    // Stops at the first cluster that does not fit, so the result is a true beginning of the host.
    // With room for 5 bytes and 4 kept, a 3-byte cluster ends the loop even if a 1-byte one
    // follows.
    if (kept.size() + g.size() > room) break;
    kept += g;
  }
  // A cut between words would leave "Living Room )".
  while (!kept.empty() && kept.back() == ' ') kept.pop_back();
  std::string name;
  name.reserve(fixed + kept.size());
  name.append(prefix).append(kept).append(suffix);
  return name;
}

// Shared by the publisher's list and the registration. Avahi holds its raw address as callback
// data, so the group must be freed before the entry goes.
struct DnsSdPublisher::Registration::Entry {
  std::string name;  // wanted name
  std::string type;
  uint16_t port = 0;
  // Guarded by the poll's lock.
  std::string currentName;
  AvahiEntryGroup* group = nullptr;
  bool established = false;
  bool withdrawn = false;
};

using Entry = DnsSdPublisher::Registration::Entry;

struct DnsSdPublisher::Impl {
  Impl() : poll(avahi_threaded_poll_new()) {
    // Without a poll nothing is advertised, and the other methods check for that before locking.
    if (!poll) return;
    // The client's first callback runs inside avahi_client_new, before the poll thread runs.
    avahi_threaded_poll_lock(poll);
    connect();
    avahi_threaded_poll_unlock(poll);
    avahi_threaded_poll_start(poll);
  }

  ~Impl() {
    if (!poll) return;
    // Ends the poll thread, so the rest needs no lock. Groups go before their client, and the
    // timer before the poll it belongs to.
    avahi_threaded_poll_stop(poll);
    for (auto& e : entries) freeGroup(*e);
    if (client) avahi_client_free(client);
    if (retry) avahi_threaded_poll_get(poll)->timeout_free(retry);
    avahi_threaded_poll_free(poll);
  }

  // Poll thread, or the constructor under the lock.
  void connect() {
    int error = 0;
    client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &Impl::onClient,
                              this, &error);
    if (client) return;
    // No system bus at all (NO_FAIL only covers a missing daemon): try again later.
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    struct timeval tv;
    // Now plus 5000 ms, without jitter. One timer object serves all retries and is re-armed once
    // it exists.
    avahi_elapse_time(&tv, kReconnectMilliseconds, 0);
    if (retry) {
      api->timeout_update(retry, &tv);
    } else {
      retry = api->timeout_new(api, &tv, &Impl::onRetry, this);
    }
  }

  static void onRetry(AvahiTimeout*, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (!self->client) self->connect();
  }

  static void onClient(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    self->client = c;  // also during avahi_client_new, before it returns
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        for (auto& e : self->entries) self->publish(*e);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name is being (re)established; records come back at S_RUNNING.
        for (auto& e : self->entries) {
          if (e->group) avahi_entry_group_reset(e->group);
          e->established = false;
        }
        break;
      case AVAHI_CLIENT_FAILURE:
        // The daemon went away (restart, upgrade): free everything and wait for it anew.
        for (auto& e : self->entries) self->freeGroup(*e);
        // The groups were freed first: freeing the client also frees any it still has, which would
        // leave the entries with dangling pointers.
        avahi_client_free(c);
        self->client = nullptr;
        self->connect();
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  static void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* e = static_cast<Entry*>(userdata);
    e->group = g;  // also during avahi_entry_group_new
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        e->established = true;
        break;
      case AVAHI_ENTRY_GROUP_COLLISION: {
        // Another host already uses the name: take Avahi's next one and register again.
        e->established = false;
        rename(*e);
        // Empties the group of the records under the old name, so the service can be added under
        // the new one.
        avahi_entry_group_reset(g);
        addAndCommit(*e);
        break;
      }
      case AVAHI_ENTRY_GROUP_FAILURE:
        e->established = false;
        break;
      default:
        break;
    }
  }

  static void rename(Entry& e) {
    // Derives from the current name, not the wanted one, so repeated collisions move on, as in
    // "TV", "TV #2", "TV #3". On null the name stays as it is.
    char* alt = avahi_alternative_service_name(e.currentName.c_str());
    if (alt) {
      e.currentName = alt;
      avahi_free(alt);
    }
  }

  static void addAndCommit(Entry& e) {
    // Commits only after a successful add. Any other error, or 20 collisions in a row, leaves the
    // group empty, and a later publish() tries again.
    for (int attempt = 0; attempt < kMaxRenames; ++attempt) {
      int r = avahi_entry_group_add_service(e.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                            AvahiPublishFlags(0), e.currentName.c_str(),
                                            e.type.c_str(), nullptr, nullptr, e.port, nullptr);
      if (r == AVAHI_ERR_COLLISION) {  // a local service already has the name
        rename(e);
        continue;
      }
      if (r == AVAHI_OK) avahi_entry_group_commit(e.group);
      return;
    }
  }

  void publish(Entry& e) {
    // An entry that cannot be published yet stays in the list; onClient() calls this again at
    // S_RUNNING.
    if (e.withdrawn || !client || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING) return;
    if (!e.group) {
      // onGroup() stores the new group in the entry during this call, so the result is not needed;
      // a group still null means failure.
      avahi_entry_group_new(client, &Impl::onGroup, &e);
      if (!e.group) return;
    }
    // Skips a group that already has its records, so publishing twice does not add the service
    // twice.
    if (avahi_entry_group_is_empty(e.group)) addAndCommit(e);
  }

  void freeGroup(Entry& e) {
    if (e.group) avahi_entry_group_free(e.group);
    e.group = nullptr;
    e.established = false;
  }

  static constexpr unsigned kReconnectMilliseconds = 5000;
  static constexpr int kMaxRenames = 20;

  // Set once by the constructor, so it may be tested for null without the lock.
  AvahiThreadedPoll* poll;
  // Guarded by the poll's lock.
  AvahiClient* client = nullptr;
  AvahiTimeout* retry = nullptr;
  std::list<std::shared_ptr<Entry>> entries;
};

std::shared_ptr<DnsSdPublisher> DnsSdPublisher::shared() {
  static std::mutex lock;
  // Weak, so the publisher goes away with its last user and the next call makes a new one. The
  // mutex keeps two threads from creating one each.
  static std::weak_ptr<DnsSdPublisher> current;
  std::lock_guard<std::mutex> g(lock);
  auto p = current.lock();
  if (!p) {
    p = std::shared_ptr<DnsSdPublisher>(new DnsSdPublisher());
    current = p;
  }
  return p;
}

DnsSdPublisher::DnsSdPublisher() : impl(std::make_shared<Impl>()) {}
DnsSdPublisher::~DnsSdPublisher() = default;

std::shared_ptr<DnsSdPublisher::Registration> DnsSdPublisher::advertise(std::string name,
                                                                        std::string type,
                                                                        uint16_t port) {
  auto e = std::make_shared<Entry>();
  e->name = name;
  e->currentName = std::move(name);
  e->type = std::move(type);
  e->port = port;
  if (impl->poll) {
    avahi_threaded_poll_lock(impl->poll);
    impl->entries.push_back(e);
    impl->publish(*e);
    avahi_threaded_poll_unlock(impl->poll);
  }
  // The registration holds the publisher, which keeps the poll thread running as long as the
  // registration exists.
  return std::shared_ptr<Registration>(new Registration(shared(), e));
}

DnsSdPublisher::Registration::Registration(std::shared_ptr<DnsSdPublisher> o,
                                           std::shared_ptr<Entry> e)
    : owner(std::move(o)), entry(std::move(e)) {}

DnsSdPublisher::Registration::~Registration() {
  auto& impl = *owner->impl;
  if (!impl.poll) return;
  // Avahi's callbacks run with this lock held, so none can be using the entry while its group is
  // freed and it leaves the list.
  avahi_threaded_poll_lock(impl.poll);
  entry->withdrawn = true;
  impl.freeGroup(*entry);
  impl.entries.remove(entry);
  avahi_threaded_poll_unlock(impl.poll);
}

std::string DnsSdPublisher::Registration::registeredName() const {
  auto& impl = *owner->impl;
  if (!impl.poll) return entry->currentName;
  avahi_threaded_poll_lock(impl.poll);
  // Copied under the lock, because a collision can rename the entry on the poll's thread.
  std::string n = entry->currentName;
  avahi_threaded_poll_unlock(impl.poll);
  return n;
}

// A snapshot: it turns false again on a collision, a group failure or the loss of the daemon.
bool DnsSdPublisher::Registration::established() const {
  auto& impl = *owner->impl;
  if (!impl.poll) return false;
  avahi_threaded_poll_lock(impl.poll);
  bool b = entry->established;
  avahi_threaded_poll_unlock(impl.poll);
  return b;
}

}  // namespace vornek::net
