/*
 * Finds services with Avahi and picks the computer to connect to. browseServices() runs a poll
 * loop on the calling thread; the browse callback starts a resolver for each new service, the
 * resolve callback records its address, and both report through one Browse on that function's
 * stack. The loop ends early when the listing and the resolvers are finished and the first
 * requested type was seen, otherwise at the timeout. chooseTarget() then works on the plain list,
 * with no network calls.
 */
#include "service_browser.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <cctype>
#include <chrono>
#include <map>
#include <utility>

namespace vornek::tv {

namespace {

struct Browse {
  AvahiClient* client = nullptr;
  size_t browsersDone = 0;
  int pendingResolves = 0;
  // One service can show up on several interfaces and protocols; the key folds these into one
  // entry.
  std::map<std::pair<std::string, std::string>, FoundService> found;  // by (type, name)
  std::map<std::pair<std::string, std::string>, bool> foundIpv4;
  std::string firstType;
};

void onResolve(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
               const char* name, const char* type, const char*, const char* host,
               const AvahiAddress* address, uint16_t port, AvahiStringList*, AvahiLookupResultFlags,
               void* userdata) {
  auto* b = static_cast<Browse*>(userdata);
  if (event == AVAHI_RESOLVER_FOUND && address && name && type) {
    char text[AVAHI_ADDRESS_STR_MAX];
    avahi_address_snprint(text, sizeof text, address);
    const bool ipv4 = address->proto == AVAHI_PROTO_INET;
    auto key = std::make_pair(std::string(type), std::string(name));
    // A link-local IPv6 address needs its interface to be usable; IPv4 never does.
    if (!b->found.count(key) || (ipv4 && !b->foundIpv4[key])) {
      // The first address is kept, except that the first IPv4 address replaces an IPv6 one; later
      // ones are ignored.
      b->found[key] = FoundService{name, type, host ? host : "", text, port};
      b->foundIpv4[key] = ipv4;
    }
  }
  // Runs for failures too, or the loop would wait for this resolver until the timeout. Freeing it
  // here keeps it from reporting again and lowering the count twice.
  --b->pendingResolves;
  avahi_service_resolver_free(r);
}

void onBrowse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol protocol,
              AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
              AvahiLookupResultFlags, void* userdata) {
  auto* b = static_cast<Browse*>(userdata);
  if (event == AVAHI_BROWSER_NEW) {
    if (avahi_service_resolver_new(b->client, iface, protocol, name, type, domain,
                                   AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), onResolve, b)) {
      ++b->pendingResolves;
    }
  } else if (event == AVAHI_BROWSER_ALL_FOR_NOW) {
    ++b->browsersDone;
  }
}

void onClient(AvahiClient*, AvahiClientState, void*) {}

}  // namespace

// Takes the text from the first ( to the last ), so "EQ (Den (2))" gives "Den (2)"; a name without
// such a pair comes back whole.
std::string advertisedHost(const std::string& n) {
  auto open = n.find('(');
  auto close = n.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return n;
  return n.substr(open + 1, close - open - 1);
}

BrowseResult browseServices(const std::vector<std::string>& types, double timeoutSeconds) {
  BrowseResult result;
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  if (!poll) {
    result.error = "out of memory";
    return result;
  }
  Browse b;
  b.firstType = types.empty() ? "" : types.front();
  int err = 0;
  b.client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0), onClient, &b, &err);
  if (!b.client) {
    result.error = std::string("cannot browse the network: ") + avahi_strerror(err) +
                   " (is avahi-daemon running? or pass --host and --port)";
    avahi_simple_poll_free(poll);
    return result;
  }
  std::vector<AvahiServiceBrowser*> browsers;
  for (const auto& t : types) {
    if (auto* sb =
            avahi_service_browser_new(b.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, t.c_str(),
                                      nullptr, AvahiLookupFlags(0), onBrowse, &b)) {
      browsers.push_back(sb);
    } else {
      ++b.browsersDone;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>(timeoutSeconds * 1000));
  while (std::chrono::steady_clock::now() < deadline) {
    bool haveFirst = false;
    for (const auto& [key, s] : b.found) haveFirst = haveFirst || key.first == b.firstType;
    // A finished listing is not enough to stop: a computer may answer later, so the wait goes on
    // until the first type has turned up.
    if (b.browsersDone >= types.size() && b.pendingResolves <= 0 && haveFirst) break;
    // Waits at most 50 ms so the deadline is looked at regularly; a nonzero result means a quit
    // request or an error.
    if (avahi_simple_poll_iterate(poll, 50) != 0) break;
  }
  for (auto* sb : browsers) avahi_service_browser_free(sb);
  avahi_client_free(b.client);  // frees resolvers still pending
  // The client uses the poll object, so it has to be freed before it.
  avahi_simple_poll_free(poll);
  for (auto& [key, s] : b.found) result.services.push_back(std::move(s));
  return result;
}

}  // namespace vornek::tv

namespace vornek::tv {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TargetChoice chooseTarget(const std::vector<FoundService>& found, const std::string& filter) {
  TargetChoice out;
  std::vector<const FoundService*> controls;
  for (const auto& s : found) {
    // The filter matches part of a name in either case: "den" finds "EQ (Den)".
    if (s.type == kControlServiceType &&
        (filter.empty() || lower(s.name).find(lower(filter)) != std::string::npos)) {
      controls.push_back(&s);
    }
  }
  if (controls.empty()) {
    out.error = filter.empty()
                    ? "no VORNEK EQ computer found on the network (is it running, on this "
                      "network? or pass --host and --port)"
                    : "no VORNEK EQ computer named like \"" + filter + "\" found";
    return out;
  }
  if (controls.size() > 1) {
    out.error = "several VORNEK EQ computers found; pick one with --server:";
    for (auto* c : controls) out.error += "\n  " + c->name;
    return out;
  }
  const FoundService& c = *controls.front();
  Target t{c.name, c.address, c.port, 0};
  const std::string host = advertisedHost(c.name);
  for (const auto& s : found) {
    // Ties the audio service to the chosen computer by address and by the host in its name, as the
    // two services' full names may differ. Without a match pcmPort stays 0.
    if (s.type == kPcmServiceType && s.address == c.address && advertisedHost(s.name) == host) {
      t.pcmPort = s.port;
    }
  }
  out.target = t;
  return out;
}

}  // namespace vornek::tv
