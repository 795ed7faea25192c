// Against a private avahi-daemon restricted to the loopback interface (scripts/test-services
// exports VORNEK_TEST_AVAHI_CONF): the receiver finds the computer's two services by browsing
// and connects to them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "companion/tv_companion_server.h"
#include "platform/credential_store.h"
#include "platform/user_defaults.h"
#include "receiver_store.h"
#include "service_browser.h"
#include "testing/temp_folder.h"
#include "tv_receiver.h"

namespace vornek::tv {
namespace {

using namespace std::chrono_literals;

// Follows the whole path from browsing to authorization against a live server, then checks the
// choice among computers on a fixed list without any daemon. In the live test the chosen target
// supplies the receiver's address and port, so a wrong choice would show up as a failed
// connection. The main loop must be pumped while waiting for the server.
TEST(TvReceiverDiscoveryTest, FindsTheComputerByBrowsingAndAuthenticates) {
  if (!std::getenv("VORNEK_TEST_AVAHI_CONF")) {
    GTEST_SKIP() << "no private avahi-daemon (scripts/test-services starts one)";
  }
  PumpableMainLoop loop;
  TVCompanionServer::Options options;
  options.hostName = "Receiver Discovery Test";
  auto server = TVCompanionServer::create(loop, std::make_shared<InMemoryUserDefaults>(),
                                          std::make_shared<InMemoryCredentialStore>(), options);
  // Approves every request at once; the receiver starts with an empty store, so it has to pair
  // before it can be authorized.
  server->setOnPairRequest(
      [](const std::string&, const std::string&, TVCompanionServer::PairDecision d) { d(true); });
  server->start();
  ASSERT_TRUE(loop.runUntil([&] { return server->controlPort() && server->pcmPort(); }));

  // The daemon confirms a registration within a second or two; browse until it shows.
  TargetChoice choice;
  // Ten attempts of at most 2 seconds each bound the wait to about 20 seconds. A browse error ends
  // the test immediately, while a missing service only leads to another attempt.
  for (int attempt = 0; attempt < 10 && !choice.target; ++attempt) {
    auto found = browseServices({kControlServiceType, kPcmServiceType}, 2);
    ASSERT_TRUE(found.error.empty()) << found.error;
    choice = chooseTarget(found.services, "receiver discovery");
  }
  ASSERT_TRUE(choice.target) << choice.error;
  EXPECT_EQ(choice.target->name, "VORNEK EQ (Receiver Discovery Test)");
  EXPECT_EQ(choice.target->port, server->controlPort());
  EXPECT_EQ(choice.target->pcmPort, server->pcmPort()) << "the audio service of that computer";

  const testkit::TempFolder folder("tv-discovery");
  const std::filesystem::path dir = folder.path;
  std::shared_ptr<ReceiverStore> store = ReceiverStore::inFolder(dir.string());
  // `pcmPort` stays 0, so authorization opens no audio connection and the null sink is never
  // needed.
  TvReceiver::Config c;
  c.host = choice.target->address;
  c.port = choice.target->port;
  c.session.clientId = *store->clientId();
  c.session.name = "Discovery";
  // Set on the receiver's queue and read here, hence atomic. The handler holds it by reference, so
  // it is declared before the receiver and outlives it.
  std::atomic<bool> authorized{false};
  auto receiver = TvReceiver::create(c, store, nullptr, [&](const TvReceiver::Event& e) {
    if (e.kind == TvReceiver::Event::Kind::authorized) authorized = true;
  });
  receiver->start();
  // A non-fatal check, so the receiver and server are still shut down after a timeout.
  EXPECT_TRUE(loop.runUntil([&] { return authorized.load(); }, 10s));
  receiver->stop();
  receiver.reset();
  TVCompanionServer::release(server);
}

TEST(TvReceiverDiscoveryTest, ChoosingAmongComputers) {
  // Den's two services share name part and address, so its audio port 4001 is paired. Studio's
  // audio entry has the right name part but another address, which leaves `pcmPort` at 0.
  const std::vector<FoundService> found = {
      {"VORNEK EQ (Den)", kControlServiceType, "den.local", "10.0.0.2", 4000},
      {"VORNEK EQ Audio (Den)", kPcmServiceType, "den.local", "10.0.0.2", 4001},
      {"VORNEK EQ (Studio)", kControlServiceType, "studio.local", "10.0.0.3", 5000},
      {"VORNEK EQ Audio (Studio)", kPcmServiceType, "studio.local", "10.0.0.9", 5001},
  };
  auto den = chooseTarget(found, "den");
  ASSERT_TRUE(den.target);
  EXPECT_EQ(den.target->pcmPort, 4001);
  auto studio = chooseTarget(found, "STUDIO");
  ASSERT_TRUE(studio.target);
  EXPECT_EQ(studio.target->pcmPort, 0) << "an audio service at another address is not its own";
  // An empty filter matches both control services, and an ambiguous match yields an error instead
  // of the first entry.
  auto both = chooseTarget(found, "");
  EXPECT_FALSE(both.target);
  EXPECT_NE(both.error.find("VORNEK EQ (Studio)"), std::string::npos) << "lists the choices";
  EXPECT_FALSE(chooseTarget(found, "kitchen").target);
  EXPECT_FALSE(chooseTarget({}, "").target);
  // Inner parentheses belong to the computer's name; only the outer pair and the trailing "#2" are
  // dropped.
  EXPECT_EQ(advertisedHost("VORNEK EQ Audio (My (Big) PC) #2"), "My (Big) PC");
}

}  // namespace
}  // namespace vornek::tv
