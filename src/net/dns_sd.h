#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vornek::net {

// DNS-SD instance names are one DNS label: at most 63 bytes of UTF-8.
inline constexpr size_t kDnsSdMaxInstanceNameBytes = 63;

// prefix + host + suffix ("VORNEK EQ (" + host + ")"), with the host shortened at a grapheme
// boundary when the whole would exceed 63 bytes, so a long computer name still advertises and
// never ends in half a character. Invalid UTF-8 in the host becomes U+FFFD.
std::string dnsSdInstanceName(std::string_view prefix, std::string_view host,
                              std::string_view suffix);

// Advertises services through the Avahi daemon, one entry group per service, default domain, no
// TXT record.
//
// The program runs without a daemon: the client is created with AVAHI_CLIENT_NO_FAIL and
// registers when the daemon appears, again after the daemon restarts (the client is then
// recreated, as Avahi asks), and takes Avahi's alternative name ("name #2") on a collision.
//
// Avahi runs on its own threaded poll rather than on one of our serial queues: its callbacks
// only touch this publisher's table, under the poll's lock, and integrating Avahi's watch and
// timeout interface with Asio would be more code to get wrong for no gain in what we observe.
//
// Thread safety: every method may be called from any thread except the Avahi thread.
class DnsSdPublisher {
 public:
  class Registration;

  // The process's publisher; it lives while any registration does.
  static std::shared_ptr<DnsSdPublisher> shared();

  // Starts advertising; dropping the registration withdraws the service.
  std::shared_ptr<Registration> advertise(std::string name, std::string type, uint16_t port);

  struct Impl;
  ~DnsSdPublisher();

 private:
  DnsSdPublisher();
  std::shared_ptr<Impl> impl;
};

class DnsSdPublisher::Registration {
 public:
  ~Registration();
  // The name on the network (an alternative after a collision), and whether the daemon has
  // confirmed it; for diagnostics and tests.
  std::string registeredName() const;
  bool established() const;

  struct Entry;

 private:
  friend class DnsSdPublisher;
  Registration(std::shared_ptr<DnsSdPublisher> owner, std::shared_ptr<Entry> entry);
  std::shared_ptr<DnsSdPublisher> owner;
  std::shared_ptr<Entry> entry;
};

}  // namespace vornek::net
