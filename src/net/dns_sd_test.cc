// Against a private avahi-daemon restricted to the loopback interface, started by
// scripts/test-services, which exports VORNEK_TEST_AVAHI_CONF.
#include "net/dns_sd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/listener.h"
#include "platform/serial_queue.h"

namespace vornek::net {
namespace {

using namespace std::chrono_literals;

// Returns what the command prints, or an empty string when it cannot be started. The exit status
// is dropped, so callers see a failing command as missing output.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Resolved entries ("type;name;port") avahi-browse sees, on any interface; one call for every
// type, since each call waits for the daemon's "all for now".
std::vector<std::string> browse() {
  std::vector<std::string> found;
  // -r resolves each service to its port, -t ends after the current list, -p gives the separated
  // format, and -k keeps the raw type, such as "_vornek-eq._tcp", that the tests compare with.
  std::string out = run("avahi-browse -artpk 2>/dev/null");
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    // Only "=" lines are resolved and carry a port; "+" lines merely announce a name.
    if (line.empty() || line[0] != '=') continue;
    // =;lo;IPv4;NAME;TYPE;DOMAIN;HOST;ADDRESS;PORT;TXT
    std::vector<std::string> f;
    size_t a = 0;
    for (size_t b; (b = line.find(';', a)) != std::string::npos; a = b + 1) {
      f.push_back(line.substr(a, b - a));
    }
    f.push_back(line.substr(a));
    // Index 8 is the port, so nine fields are needed. Semicolons inside the TXT field only add
    // pieces after it.
    if (f.size() >= 9) found.push_back(f[4] + ";" + f[3] + ";" + f[8]);
  }
  return found;
}

// Whether every entry is seen within the time.
bool seen(const std::vector<std::string>& entries, std::chrono::milliseconds within) {
  // The deadline is tested after each round, so there is at least one browse, and the last one may
  // end past the limit.
  auto until = std::chrono::steady_clock::now() + within;
  do {
    auto found = browse();
    bool all = true;
    for (auto& e : entries) all = all && std::find(found.begin(), found.end(), e) != found.end();
    if (all) return true;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// avahi-browse escapes characters outside letters and digits in parsable output as \DDD.
std::string escaped(const std::string& name) {
  // "VORNEK EQ (Twin)" becomes "VORNEK\032EQ\032\040Twin\041"; the three digits are decimal.
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03u", c);
      out += buf;
    }
  }
  return out;
}

class DnsSdTest : public testing::Test {
 protected:
  void SetUp() override {
    conf = std::getenv("VORNEK_TEST_AVAHI_CONF") ? std::getenv("VORNEK_TEST_AVAHI_CONF") : "";
    // A skip here prevents the test body from running, but TearDown() still runs and finds no
    // listeners.
    if (conf.empty()) GTEST_SKIP() << "no private avahi-daemon (scripts/test-services starts one)";
  }
  std::shared_ptr<Listener> listen(const std::string& name, const std::string& type) {
    auto l = Listener::create(queue, {{}, Listener::Service{name, type}});
    l->start();
    listeners.push_back(l);
    return l;
  }
  void TearDown() override {
    // On the queue, cancel() finishes at once and withdraws the service. The destructors that
    // clear() triggers post a second finish, which does nothing.
    queue.sync([&] {
      for (auto& l : listeners) l->cancel();
      listeners.clear();
    });
  }
  std::string conf;
  // Declared before the listeners and so destroyed after them, since a listener must not outlive
  // its queue.
  SerialQueue queue{"com.zentrolabs.eq.test.dnssd"};
  std::vector<std::shared_ptr<Listener>> listeners;
};

TEST_F(DnsSdTest, AdvertisesEachServiceWithItsRealPortAndSurvivesADaemonRestart) {
  // With the 11-byte prefix "VORNEK EQ (" 51 of the 70 letters remain: 11 + 51 + 1 = 63.
  const std::string host(70, 'h');  // a long computer name still advertises, shortened
  struct Service {
    std::string prefix, type;
  };
  const Service services[] = {{"VORNEK EQ (", "_vornek-eq._tcp"},
                              {"VORNEK EQ Audio (", "_vornek-eq-pcm._tcp"},
                              {"VORNEK EQ Video (", "_vornek-eq-video._tcp"}};
  std::vector<std::string> entries;
  for (const auto& s : services) {
    std::string name = dnsSdInstanceName(s.prefix, host, ")");
    auto l = listen(name, s.type);
    entries.push_back(s.type + ";" + escaped(name) + ";" + std::to_string(l->port()));
  }
  EXPECT_TRUE(seen(entries, 8s)) << entries[0];

  // Stop the daemon, start it again: the services come back on their own.
  ASSERT_EQ(std::system("avahi-daemon -k >/dev/null 2>&1"), 0);
  // -c succeeds while a daemon is running. Wait for the old one to be gone, for 50 rounds of 100
  // ms at most, before starting its successor.
  for (int i = 0; i < 50 && std::system("avahi-daemon -c >/dev/null 2>&1") == 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(
      std::system(
          ("avahi-daemon --no-drop-root --no-chroot -D -f " + conf + " >/dev/null 2>&1").c_str()),
      0);
  EXPECT_TRUE(seen(entries, 10s)) << "after restart";
}

TEST_F(DnsSdTest, ACollisionTakesAvahisAlternativeName) {
  // Nothing listens on these ports; they only tell the two registrations apart in the browse
  // output.
  auto first = DnsSdPublisher::shared()->advertise("VORNEK EQ (Twin)", "_vornek-eq._tcp", 40001);
  auto second = DnsSdPublisher::shared()->advertise("VORNEK EQ (Twin)", "_vornek-eq._tcp", 40002);
  EXPECT_TRUE(seen({"_vornek-eq._tcp;" + escaped("VORNEK EQ (Twin)") + ";40001",
                    "_vornek-eq._tcp;" + escaped("VORNEK EQ (Twin) #2") + ";40002"},
                   8s));
  // Read after seen() has waited, because the alternative name is chosen only once the collision
  // is noticed.
  EXPECT_EQ(second->registeredName(), "VORNEK EQ (Twin) #2");
  second.reset();
  auto until = std::chrono::steady_clock::now() + 5s;
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < until) {
    gone = true;
    // The port ends each entry, so this finds the second registration under whatever name it has.
    for (auto& e : browse()) gone = gone && e.find(";40002") == std::string::npos;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "a dropped registration is withdrawn";
}

}  // namespace
}  // namespace vornek::net
