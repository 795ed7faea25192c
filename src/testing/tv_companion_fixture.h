#pragma once
// The TV companion server's tests share one set-up: a started server on loopback with its
// callbacks recorded, and TVs that connect, authorise or stream.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "companion/companion_pairing_store.h"
#include "companion/tv_companion_server.h"
#include "platform/credential_store.h"
#include "platform/main_loop.h"
#include "platform/user_defaults.h"
#include "testing/companion_test_client.h"

namespace vornek::tv_companion_fixture {

using namespace std::chrono_literals;
using companion::TestTvClient;
using nlohmann::json;

// A started server on loopback (no advertisement) with a manual clock, stores in memory and
// its callbacks recorded on the pumped main loop.
struct Fixture {
  PumpableMainLoop loop;
  ManualCompanionClock clock;
  std::shared_ptr<UserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
  std::shared_ptr<CredentialStore> credentials = std::make_shared<InMemoryCredentialStore>();
  std::shared_ptr<TVCompanionServer> server;
  std::vector<TVCompanionServer::RemoteCommand> commands;
  std::vector<int> counts, pcmCounts;
  struct Request {
    std::string name, code;
    TVCompanionServer::PairDecision decide;
  };
  std::vector<Request> requests;

  explicit Fixture(bool askUser = true) : Fixture(nullptr, askUser) {}
  // oldTokens: a token map an older version left among the preferences.
  explicit Fixture(std::shared_ptr<CredentialStore> store, bool askUser = true,
                   const json& oldTokens = nullptr) {
    if (store) credentials = std::move(store);
    if (!oldTokens.is_null()) defaults->setValue(CompanionPairingStore::kTokensKey, oldTokens);
    TVCompanionServer::Options options;
    options.clock = &clock;
    options.advertise = false;
    server = TVCompanionServer::create(loop, defaults, credentials, options);
    server->setOnRemoteCommand([this](const auto& c) { commands.push_back(c); });
    server->setOnClientCountChange([this](int n) { counts.push_back(n); });
    server->setOnPcmClientCountChange([this](int n) { pcmCounts.push_back(n); });
    if (askUser) {
      server->setOnPairRequest([this](const std::string& name, const std::string& code,
                                      TVCompanionServer::PairDecision d) {
        requests.push_back({name, code, std::move(d)});
      });
    }
    server->start();
    EXPECT_TRUE(until([&] { return server->controlPort() != 0 && server->pcmPort() != 0; }));
  }

  ~Fixture() { TVCompanionServer::release(server); }

  // Lets the server finish what it has started (send completions run after the main loop may
  // already have seen a count): telemetry skips a TV whose sends are unfinished.
  void settle() { loop.runFor(30ms); }

  bool until(const std::function<bool()>& pred, std::chrono::milliseconds t = 5000ms) {
    return loop.runUntil(pred, t);
  }

  // A token for clientId, as an earlier pairing would have stored it.
  std::vector<uint8_t> pairOffline(const std::string& clientId) {
    CompanionPairingStore store(defaults, credentials);
    return store.registerPairing(clientId, "TV")->token;
  }

  TestTvClient connectControl(json* challenge = nullptr, int rcvbuf = 0) {
    auto tv = TestTvClient::connect(server->controlPort(), rcvbuf);
    auto c = tv.readMessage();
    EXPECT_TRUE(c && (*c)["type"] == "challenge");
    if (challenge && c) *challenge = *c;
    return tv;
  }

  // A control connection authorised as clientId; waits until the server counts it.
  TestTvClient authorized(const std::string& clientId, const std::vector<uint8_t>& token,
                          int rcvbuf = 0) {
    json challenge;
    auto tv = connectControl(&challenge, rcvbuf);
    const size_t reports = counts.size();
    tv.sendHello(clientId, token, challenge);
    auto reply = tv.readMessage();
    EXPECT_TRUE(reply && (*reply)["type"] == "authOK");
    // A replaced connection reports first, so wait for a report that counts this one.
    EXPECT_TRUE(until([&] { return counts.size() > reports && counts.back() >= 1; }));
    settle();
    return tv;
  }

  TestTvClient streaming(const std::string& clientId, const std::vector<uint8_t>& token,
                         int rcvbuf = 0) {
    auto tv = TestTvClient::connect(server->pcmPort(), rcvbuf);
    auto challenge = tv.readMessage();
    EXPECT_TRUE(challenge.has_value());
    if (challenge) tv.sendHello(clientId, token, *challenge, companion::kPcmRoleLabel);
    return tv;
  }
};

}  // namespace vornek::tv_companion_fixture
