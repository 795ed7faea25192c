// The TV companion server while the credential store keeps the user waiting.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "companion/hex.h"
#include "companion/tv_companion_server.h"
#include "platform/credential_store.h"
#include "platform/user_defaults.h"
#include "testing/companion_test_client.h"
#include "testing/tv_companion_fixture.h"

namespace vornek {
namespace {

using namespace tv_companion_fixture;

// ---------------------------------------------------------------------------------------------
// A credential store that keeps the user waiting

// Answers the next held reads or writes only once the test lets it, as a keyring does while
// it asks for a password; its writes may then fail, as when the user cancels the prompt.
class HeldCredentialStore : public InMemoryCredentialStore {
 public:
  std::optional<std::string> read(std::string_view key) override {
    hold(readsToHold);
    return InMemoryCredentialStore::read(key);
  }
  bool write(std::string_view key, std::string_view value) override {
    hold(writesToHold);
    return InMemoryCredentialStore::write(key, value);
  }
  bool remove(std::string_view key) override {
    hold(writesToHold);
    return InMemoryCredentialStore::remove(key);
  }

  // Removals count as writes.
  void holdNext(int reads, int writes) {
    std::lock_guard<std::mutex> g(lock);
    readsToHold = reads;
    writesToHold = writes;
    released = false;
  }
  int held() {
    std::lock_guard<std::mutex> g(lock);
    return waiting;
  }
  // Answers every held call; returns once they have all left the store.
  void answer() {
    std::unique_lock<std::mutex> l(lock);
    released = true;
    changed.notify_all();
    changed.wait(l, [&] { return waiting == 0; });
  }

 private:
  void hold(int& toHold) {
    std::unique_lock<std::mutex> l(lock);
    if (toHold == 0) return;
    --toHold;
    ++waiting;
    changed.notify_all();
    changed.wait(l, [&] { return released; });
    --waiting;
    changed.notify_all();
  }

  std::mutex lock;
  std::condition_variable changed;
  int readsToHold = 0, writesToHold = 0, waiting = 0;  // guarded by lock
  bool released = false;                               // guarded by lock
};

TEST(TVCompanionServerTest, PairingWaitsForTheStoreWhileOtherTvsAreServed) {
  struct Case {
    const char* why;
    bool cancelled;  // the user cancels the keyring's prompt: the file keeps the token
  };
  for (const Case c :
       {Case{"the keyring keeps the token", false}, Case{"the prompt is cancelled", true}}) {
    SCOPED_TRACE(c.why);
    auto keyring = std::make_unique<HeldCredentialStore>();
    auto file = std::make_unique<InMemoryCredentialStore>();
    HeldCredentialStore* primary = keyring.get();
    InMemoryCredentialStore* secondary = file.get();
    Fixture f(std::make_shared<FallbackCredentialStore>(std::move(keyring), std::move(file)));
    auto kitchenToken = f.pairOffline("kitchen");

    primary->holdNext(0, 1);
    primary->setFailWrites(c.cancelled);
    auto den = f.connectControl();
    den.sendMessage({{"type", "pairRequest"}, {"clientId", "den"}, {"code", "0042"}});
    ASSERT_TRUE(f.until([&] { return f.requests.size() == 1; }));
    f.requests[0].decide(true);
    ASSERT_TRUE(f.until([&] { return primary->held() == 1; }));

    // While the store is asking the user: a new TV gets its challenge, a paired one its
    // authOK, and the approved TV outlasts the handshake time-out without an answer.
    auto kitchen = f.authorized("kitchen", kitchenToken);
    auto another = f.connectControl();
    f.clock.advance(TVCompanionServer::kHandshakeTimeoutSeconds + 1);
    EXPECT_FALSE(den.readMessage(200ms).has_value());
    EXPECT_EQ(f.server->clientCount(), 1);

    primary->answer();
    auto paired = den.readMessage(10s);
    ASSERT_TRUE(paired);
    ASSERT_EQ((*paired)["type"], "paired");
    auto token = hexDecode((*paired)["token"].get<std::string>());
    ASSERT_TRUE(token);
    EXPECT_EQ(secondary->read(CompanionPairingStore::kTokensKey).has_value(), c.cancelled);
    auto again = f.authorized("den", *token);  // replaces the pairing connection
    EXPECT_TRUE(f.until([&] { return f.server->clientCount() == 2; }));
  }
}

TEST(TVCompanionServerTest, LookupTheStoreDoesNotAnswerFailsThatHelloAloneAfterItsBound) {
  auto store = std::make_shared<HeldCredentialStore>();
  Fixture f(store);
  auto dsp = std::make_shared<EQDspProcessor>();
  f.server->attachDsp(dsp);
  auto denToken = f.pairOffline("den");
  auto kitchenToken = f.pairOffline("kitchen");

  // Control and PCM hellos whose lookups the store holds.
  store->holdNext(2, 0);
  json challenge;
  auto stuck = f.connectControl(&challenge);
  stuck.sendHello("den", denToken, challenge);
  auto stuckPcm = f.streaming("den", denToken);
  ASSERT_TRUE(f.until([&] { return store->held() == 2; }));

  // Lines behind a hello wait for its answer and then count, in order.
  auto kitchen = f.connectControl(&challenge);
  kitchen.sendHello("kitchen", kitchenToken, challenge);
  kitchen.sendMessage({{"type", "volume"}});
  EXPECT_EQ(kitchen.readMessage(10s)->value("type", ""), "authOK");
  ASSERT_TRUE(f.until([&] { return f.commands.size() == 1; }, 10000ms));
  EXPECT_EQ(f.commands[0].type, "volume");
  auto kitchenPcm = f.streaming("kitchen", kitchenToken);
  ASSERT_TRUE(f.until([&] { return f.server->pcmClientCount() == 1; }, 10000ms));

  f.clock.advance(TVCompanionServer::kCredentialLookupSeconds - 0.5);
  EXPECT_FALSE(stuck.readMessage(200ms).has_value());
  f.clock.advance(1);
  auto failed = stuck.readMessage(10s);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["type"], "authFailed");
  EXPECT_TRUE(stuck.waitClosed(10s));
  EXPECT_TRUE(stuckPcm.waitClosed(10s));

  // The late answer changes nothing; the other TV stays.
  store->answer();
  f.loop.runFor(100ms);
  EXPECT_EQ(f.server->clientCount(), 1);
  EXPECT_EQ(f.server->pcmClientCount(), 1);
  EXPECT_FALSE(kitchen.waitClosed(100ms));
}

TEST(TVCompanionServerTest, LookupsStuckInTheStoreAreCappedUntilItAnswers) {
  auto store = std::make_shared<HeldCredentialStore>();
  Fixture f(store);
  auto token = f.pairOffline("den");
  const int cap = TVCompanionServer::kMaxCredentialLookups;
  store->holdNext(cap + 1, 0);
  // A peer reconnecting against a keyring that never answers: each hello fails after its
  // bound, but its lookup stays in the store.
  for (int round = 0; round * 4 < cap; ++round) {
    std::vector<TestTvClient> tvs;
    for (int i = 0; i < 4; ++i) {
      json challenge;
      tvs.push_back(f.connectControl(&challenge));
      tvs.back().sendHello("den", token, challenge);
    }
    ASSERT_TRUE(f.until([&] { return store->held() == (round + 1) * 4; }));
    f.clock.advance(TVCompanionServer::kCredentialLookupSeconds);
    for (auto& tv : tvs) {
      auto failed = tv.readMessage(10s);
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->value("type", ""), "authFailed");
    }
  }
  // Beyond the cap a hello fails at once and starts nothing.
  json challenge;
  auto refused = f.connectControl(&challenge);
  refused.sendHello("den", token, challenge);
  auto refusal = refused.readMessage(10s);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->value("type", ""), "authFailed");
  EXPECT_EQ(store->held(), cap);
  // Once the store answers, lookups run again.
  store->answer();
  store->holdNext(0, 0);
  f.loop.runFor(1000ms);  // the answered threads count themselves out just after
  auto tv = f.authorized("den", token);
  EXPECT_EQ(f.server->clientCount(), 1);
}

TEST(TVCompanionServerTest, ForgetReturnsAtOnceAndRefusesOldTokensWhileTheStoreRemovesThem) {
  auto store = std::make_shared<HeldCredentialStore>();
  Fixture f(store);
  auto token = f.pairOffline("den");
  auto control = f.authorized("den", token);
  store->holdNext(0, 1);
  f.server->forgetPairedTVs();
  EXPECT_TRUE(control.waitClosed(10s));
  ASSERT_TRUE(f.until([&] { return store->held() == 1; }));
  json challenge;
  auto again = f.connectControl(&challenge);
  again.sendHello("den", token, challenge);
  EXPECT_EQ(again.readMessage(10s)->value("type", ""), "authFailed");
  store->answer();
  EXPECT_TRUE(f.until([&] { return !store->read(CompanionPairingStore::kTokensKey).has_value(); }));
}

TEST(TVCompanionServerTest, OlderTokensAnswerWhileTheStoreTakesThemOverOffTheMainThread) {
  auto store = std::make_shared<HeldCredentialStore>();
  store->holdNext(0, 1);
  const std::vector<uint8_t> token(32, 7);
  Fixture f(store, true, json{{"den", hexEncode(token)}});  // returns with the write held
  ASSERT_TRUE(f.until([&] { return store->held() == 1; }));
  auto tv = f.authorized("den", token);
  EXPECT_TRUE(f.defaults->value(CompanionPairingStore::kTokensKey));
  store->answer();
  EXPECT_TRUE(f.until([&] { return !f.defaults->value(CompanionPairingStore::kTokensKey); }));
  CompanionPairingStore next(std::make_shared<InMemoryUserDefaults>(), store);
  EXPECT_EQ(next.pairedToken("den"), token);
}

}  // namespace
}  // namespace vornek
