/*
 * Runs a TVCompanionServer on loopback and talks to it through real client sockets, covering the
 * handshake, pairing, state and telemetry, PCM audio, a slow credential store and shutdown. A test
 * builds a fixture, plants a token through the storage the server uses or pairs over the wire,
 * then connects clients and checks what they read and what the server reports. Two kinds of time
 * are in play: the server's time-outs follow a clock the tests move by hand, while socket reads
 * and loop waits take real time. Server callbacks arrive through the main loop, so a test has to
 * pump it before it can see their effect.
 */
#include "companion/tv_companion_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "companion/companion_test_client.h"
#include "companion/hex.h"
#include "companion/tv_pcm_packet.h"
#include "platform/credential_store.h"
#include "platform/user_defaults.h"

namespace vornek {
namespace {

using namespace std::chrono_literals;
using companion::TestTvClient;
using nlohmann::json;

// A started server on loopback (no advertisement) with a manual clock, stores in memory and
// its callbacks recorded on the pumped main loop.
struct Fixture {
  // The server is created with this loop and a pointer to the clock below. Members are destroyed
  // in reverse order, so both have to stay declared ahead of the server to outlive it.
  PumpableMainLoop loop;
  ManualCompanionClock clock;
  // Shared by the server and by the pairing stores that tests build over the same two objects.
  // That is how a token saved by one side becomes visible to the other without a connection.
  std::shared_ptr<UserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
  std::shared_ptr<CredentialStore> credentials = std::make_shared<InMemoryCredentialStore>();
  std::shared_ptr<TVCompanionServer> server;
  std::vector<TVCompanionServer::RemoteCommand> commands;
  // Histories, not current values: each reported change appends one entry. Tests compare the whole
  // sequence, so an extra or missing report fails even when the final count is right.
  std::vector<int> counts, pcmCounts;
  struct Request {
    std::string name, code;
    // Kept so that a test can answer when it likes: late, twice, or after the TV has gone.
    TVCompanionServer::PairDecision decide;
  };
  std::vector<Request> requests;

  // Passes a null store, which keeps the in-memory one set as the member's default.
  explicit Fixture(bool askUser = true) : Fixture(nullptr, askUser) {}
  // oldTokens: a token map an older version left among the preferences.
  explicit Fixture(std::shared_ptr<CredentialStore> store, bool askUser = true,
                   const json& oldTokens = nullptr) {
    // Both this and the planted tokens must be in place before the server is created, because it
    // is handed these objects then and may start moving old tokens straight away.
    if (store) credentials = std::move(store);
    if (!oldTokens.is_null()) defaults->setValue(CompanionPairingStore::kTokensKey, oldTokens);
    TVCompanionServer::Options options;
    options.clock = &clock;
    options.advertise = false;
    server = TVCompanionServer::create(loop, defaults, credentials, options);
    server->setOnRemoteCommand([this](const auto& c) { commands.push_back(c); });
    server->setOnClientCountChange([this](int n) { counts.push_back(n); });
    server->setOnPcmClientCountChange([this](int n) { pcmCounts.push_back(n); });
    // Without this handler the server has nobody to ask and answers a pairing request with
    // pairBusy.
    if (askUser) {
      server->setOnPairRequest([this](const std::string& name, const std::string& code,
                                      TVCompanionServer::PairDecision d) {
        requests.push_back({name, code, std::move(d)});
      });
    }
    server->start();
    // The ports read 0 until the listeners are up. Waiting for both here lets the connect helpers
    // read a port and use it at once.
    EXPECT_TRUE(until([&] { return server->controlPort() != 0 && server->pcmPort() != 0; }));
  }

  // Runs even when a test has already released the same member, as the destruction test does, so
  // release must go on accepting a second call with it.
  ~Fixture() { TVCompanionServer::release(server); }

  // Lets the server finish what it has started (send completions run after the main loop may
  // already have seen a count): telemetry skips a TV whose sends are unfinished.
  void settle() { loop.runFor(30ms); }

  // Pumps the main loop while it waits; a plain sleep would leave the server's callbacks
  // undelivered and the predicate unchanged. The limit is real time, unaffected by the manual
  // clock. Callers must check the result, since a time-out does not fail the test by itself.
  bool until(const std::function<bool()>& pred, std::chrono::milliseconds t = 5000ms) {
    return loop.runUntil(pred, t);
  }

  // A token for clientId, as an earlier pairing would have stored it.
  std::vector<uint8_t> pairOffline(const std::string& clientId) {
    // Goes around the server: a second pairing store over the same preferences and credentials
    // saves the token, and the server finds it when a hello names this clientId. With a store that
    // holds calls, use this before arming the holds. It runs on the test thread, which would
    // otherwise wait for an answer that the same thread has to give.
    CompanionPairingStore store(defaults, credentials);
    return store.registerPairing(clientId, "TV")->token;
  }

  TestTvClient connectControl(json* challenge = nullptr, int rcvbuf = 0) {
    // The challenge is consumed here, so the caller's next read is the server's answer to whatever
    // it sends. Callers that send a hello need the challenge back, because the proof covers this
    // connection's own nonce.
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
    // Taken before the hello, so a report that arrives early still counts as new. When a TV
    // replaces itself, counts may go from {1} to {1, 0} and then {1, 0, 1}: the size test already
    // passes at the 0, and the check on the last entry keeps the wait going until the 1.
    const size_t reports = counts.size();
    tv.sendHello(clientId, token, challenge);
    auto reply = tv.readMessage();
    EXPECT_TRUE(reply && (*reply)["type"] == "authOK");
    // A replaced connection reports first, so wait for a report that counts this one.
    EXPECT_TRUE(until([&] { return counts.size() > reports && counts.back() >= 1; }));
    settle();
    return tv;
  }

  // Returns right after sending the hello, without learning whether it was accepted. That lets
  // tests use it for refused streams too; those expecting success wait for pcmClientCount or for
  // the audio tap to be enabled before they feed audio.
  TestTvClient streaming(const std::string& clientId, const std::vector<uint8_t>& token,
                         int rcvbuf = 0) {
    auto tv = TestTvClient::connect(server->pcmPort(), rcvbuf);
    auto challenge = tv.readMessage();
    EXPECT_TRUE(challenge.has_value());
    if (challenge) tv.sendHello(clientId, token, *challenge, companion::kPcmRoleLabel);
    return tv;
  }
};

// ---------------------------------------------------------------------------------------------
// Handshake and framing

TEST(TVCompanionServerTest, ChallengeCarriesNonceAndMacId) {
  Fixture f;
  json challenge;
  auto tv = f.connectControl(&challenge);
  EXPECT_EQ(challenge["macId"], f.server->macId());
  EXPECT_EQ(challenge["v"], 1);
  std::string nonce = challenge["nonce"];
  // 32 characters are 16 bytes in hex. The decode below is what shows that they are hex digits and
  // not just text of the right length.
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_TRUE(hexDecode(nonce).has_value());
}

// An unknown TV, a bad proof and a malformed hello all get the same authFailed, so the answer does
// not tell a peer which part was wrong. Each case needs its own connection, since a failure closes
// it.
TEST(TVCompanionServerTest, HelloFailuresAnswerAuthFailedAndClose) {
  Fixture f;
  auto token = f.pairOffline("den");
  struct Case {
    const char* why;
    std::function<json(const json& challenge)> hello;
  };
  const std::vector<Case> cases = {
      {"unknown clientId",
       [&](const json& c) {
         // The proof is correct for den's token and this nonce, leaving the clientId as the only
         // thing wrong.
         return json{{"type", "hello"},
                     {"clientId", "stranger"},
                     {"proof", companion::computeProof(token, c["nonce"].get<std::string>(),
                                                       companion::kControlRoleLabel)}};
       }},
      {"wrong proof",
       [](const json&) {
         return json{{"type", "hello"}, {"clientId", "den"}, {"proof", std::string(64, 'a')}};
       }},
      {"proof for the PCM channel",
       [&](const json& c) {
         // Token, nonce and clientId are all right and only the role label differs. It shows that
         // a proof made for one port cannot be used on the other; the PCM hello test checks the
         // opposite direction.
         return json{{"type", "hello"},
                     {"clientId", "den"},
                     {"proof", companion::computeProof(token, c["nonce"].get<std::string>(),
                                                       companion::kPcmRoleLabel)}};
       }},
      {"missing proof",
       [](const json&) {
         return json{{"type", "hello"}, {"clientId", "den"}};
       }},
      {"blank clientId",
       [](const json&) {
         return json{{"type", "hello"}, {"clientId", " \t"}, {"proof", "x"}};
       }},
      {"clientId not text",
       [](const json&) {
         return json{{"type", "hello"}, {"clientId", 7}, {"proof", "x"}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    json challenge;
    auto tv = f.connectControl(&challenge);
    tv.sendMessage(c.hello(challenge));
    auto reply = tv.readMessage();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["type"], "authFailed");
    EXPECT_TRUE(tv.waitClosed());
  }
  EXPECT_EQ(f.server->clientCount(), 0);
}

TEST(TVCompanionServerTest, HelloSplitAcrossReadsAndJoinedLinesAreHandledInOrder) {
  Fixture f;
  auto token = f.pairOffline("den");
  json challenge;
  auto tv = f.connectControl(&challenge);
  // Ends in CRLF, whereas the commands sent later end in a bare newline; the server has to accept
  // both.
  std::string hello =
      json{{"type", "hello"},
           {"clientId", "den"},
           {"proof", companion::computeProof(token, challenge["nonce"].get<std::string>(),
                                             companion::kControlRoleLabel)}}
          .dump() +
      "\r\n";
  // Split mid-line, a pause so the server reads each part on its own.
  tv.sendRaw(hello.substr(0, 20));
  std::this_thread::sleep_for(20ms);
  // The rest, then two commands joined in one write with junk lines between them.
  tv.sendRaw(hello.substr(20) +
             "{\"type\":\"a\"}\nnot json\n[1]\n{\"type\":2}\n\n{\"type\":\"b\"}\n");
  auto reply = tv.readMessage();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["type"], "authOK");
  // The hello carried no nonce of its own, so there is nothing for the server to prove.
  EXPECT_FALSE(reply->contains("proof"));
  // Six lines follow the hello: a, text that is not JSON, an array, an object whose type is a
  // number, an empty line, and b. Just the first and last count as commands, and the junk between
  // them must not close the connection, or b would be lost.
  ASSERT_TRUE(f.until([&] { return f.commands.size() == 2; }));
  EXPECT_EQ(f.commands[0].type, "a");
  EXPECT_EQ(f.commands[1].type, "b");
  EXPECT_EQ(f.commands[1].payload, json({{"type", "b"}}));
}

TEST(TVCompanionServerTest, OversizeLineIsDroppedAndTheNextLineCounts) {
  Fixture f;
  auto token = f.pairOffline("den");
  auto tv = f.authorized("den", token);
  // An oversized command whose tail looks like a message of its own.
  std::string big =
      "{\"type\":\"big\",\"x\":\"" + std::string(70000, 'x') + "\"}{\"type\":\"tail\"}";
  // The line is 70036 bytes long, written as 40000 and then 30036 before its newline. Dropping it
  // has to continue to that newline across reads; stopping earlier would let the tail object be
  // taken for a command.
  tv.sendRaw(big.substr(0, 40000));
  tv.sendRaw(big.substr(40000) + "\n{\"type\":\"next\"}\n");
  ASSERT_TRUE(f.until([&] { return !f.commands.empty(); }));
  // The wait above ends at the first command. This extra time lets a wrongly accepted one arrive
  // before the exact count is checked.
  f.loop.runFor(50ms);
  ASSERT_EQ(f.commands.size(), 1u);
  EXPECT_EQ(f.commands[0].type, "next");
}

// A client nonce of nothing but whitespace is treated as absent: the hello still succeeds, but the
// reply has no proof. The server's proof uses a role label of its own, so it differs from the
// proof a client makes with the same token.
TEST(TVCompanionServerTest, ServerProofAnswersANonBlankClientNonce) {
  Fixture f;
  auto token = f.pairOffline("den");
  for (const char* nonce : {"  \n ", "tv-nonce-1"}) {
    SCOPED_TRACE(nonce);
    json challenge;
    auto tv = f.connectControl(&challenge);
    tv.sendHello("den", token, challenge, companion::kControlRoleLabel, std::string(nonce));
    auto reply = tv.readMessage();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["type"], "authOK");
    if (std::string(nonce) == "tv-nonce-1") {
      EXPECT_EQ((*reply)["proof"],
                companion::computeProof(token, "tv-nonce-1", companion::kServerRoleLabel));
    } else {
      EXPECT_FALSE(reply->contains("proof"));
    }
  }
}

TEST(TVCompanionServerTest, SecondConnectionWithTheSameClientIdReplacesTheFirst) {
  Fixture f;
  auto token = f.pairOffline("den");
  auto first = f.authorized("den", token);
  auto second = f.authorized("den", token);
  EXPECT_TRUE(first.waitClosed());
  ASSERT_TRUE(f.until([&] { return f.counts.size() >= 3; }));
  // 1 for the first connection, 0 when its replacement removes it, 1 for the second. The count
  // does not pass through 2, so the old connection is taken out before the new one is counted.
  EXPECT_EQ(f.counts, (std::vector<int>{1, 0, 1}));
  // Authorised connections pass hello and pairRequest on like any command.
  second.sendMessage({{"type", "hello"}, {"clientId", "x"}, {"proof", "y"}});
  second.sendMessage({{"type", "pairRequest"}, {"clientId", "x"}, {"code", "1234"}});
  ASSERT_TRUE(f.until([&] { return f.commands.size() == 2; }));
  EXPECT_EQ(f.commands[1].type, "pairRequest");
  // The pairRequest above reached the command handler and not the user: on an authorised
  // connection these types have no special meaning.
  EXPECT_TRUE(f.requests.empty());
}

TEST(TVCompanionServerTest, FifthConnectionIsRefusedUntilOneCloses) {
  Fixture f;
  std::vector<TestTvClient> tvs;
  // None of these sends a hello, so the limit of four covers connections that are still waiting to
  // authenticate.
  for (int i = 0; i < 4; ++i) tvs.push_back(f.connectControl());
  auto fifth = TestTvClient::connect(f.server->controlPort());
  EXPECT_TRUE(fifth.waitClosed());
  tvs.erase(tvs.begin());
  // The server notices the close on its own queue; retry until it has.
  bool accepted = false;
  // A challenge is the sign of being accepted, as a refused connection closes without one. With up
  // to 100 tries of 100 ms each, the loop allows the server about 10 s.
  for (int i = 0; i < 100 && !accepted; ++i) {
    auto again = TestTvClient::connect(f.server->controlPort());
    accepted = again.readMessage(100ms).has_value();
  }
  EXPECT_TRUE(accepted);
}

TEST(TVCompanionServerTest, UnauthorisedConnectionClosesAfterFifteenSeconds) {
  Fixture f;
  auto tv = f.connectControl();
  // 14.9 s and then 15.1 s in total, one step on each side of the limit. The waits of 100 ms are
  // real time and do not move the server's clock.
  f.clock.advance(14.9);
  EXPECT_FALSE(tv.waitClosed(100ms));
  f.clock.advance(0.2);
  EXPECT_TRUE(tv.waitClosed());
}

TEST(TVCompanionServerTest, PendingPairingDefersTheHandshakeTimeoutOnlyWhileItLasts) {
  Fixture f;
  auto idle = f.connectControl();
  auto asking = f.connectControl();
  asking.sendMessage({{"type", "pairRequest"}, {"clientId", "den"}, {"code", "0427"}});
  ASSERT_TRUE(f.until([&] { return f.requests.size() == 1; }));
  // Past the 15 s limit, yet the idle connection stays open although it asked for nothing itself:
  // a pairing pending on any connection puts off the check for the others.
  f.clock.advance(16);
  EXPECT_FALSE(idle.waitClosed(100ms));
  f.requests[0].decide(false);
  auto denied = asking.readMessage();
  ASSERT_TRUE(denied);
  EXPECT_EQ((*denied)["type"], "pairDenied");
  // The idle connection is checked again and, with nothing pending, closed.
  f.clock.advance(15);
  EXPECT_TRUE(idle.waitClosed());
}

// ---------------------------------------------------------------------------------------------
// Pairing

TEST(TVCompanionServerTest, ApprovedPairingSendsTokenThenLatestState) {
  Fixture f;
  // Pushed before any TV is connected. The server keeps the latest state and sends it to each TV
  // once that TV is authorised, replacing the type given here with "state", as the comparison
  // further down shows.
  f.server->pushState({{"type", "other"}, {"volume", 0.5}});
  auto tv = f.connectControl();
  tv.sendMessage({{"type", "pairRequest"}, {"clientId", "den"}, {"code", "0042"}});
  ASSERT_TRUE(f.until([&] { return f.requests.size() == 1; }));
  // The request had no name, so the user is shown the fallback "TV". The code travels as text; as
  // a number, 0042 would lose its leading zeros.
  EXPECT_EQ(f.requests[0].name, "TV");
  EXPECT_EQ(f.requests[0].code, "0042");
  f.requests[0].decide(true);
  f.requests[0].decide(false);  // later answers change nothing
  auto paired = tv.readMessage();
  ASSERT_TRUE(paired);
  EXPECT_EQ((*paired)["type"], "paired");
  auto token = hexDecode((*paired)["token"].get<std::string>());
  ASSERT_TRUE(token);
  // 32 bytes after decoding, so 64 hex characters on the wire.
  EXPECT_EQ(token->size(), 32u);
  auto state = tv.readMessage();
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, json({{"type", "state"}, {"volume", 0.5}}));
  // The token authenticates a new connection.
  auto again = f.authorized("den", *token);
  EXPECT_EQ(again.readMessage()->value("type", ""), "state");
}

TEST(TVCompanionServerTest, MalformedPairRequestsAreDenied) {
  Fixture f;
  // A code must be a JSON string of exactly four ASCII digits. The full-width digits and "12"
  // followed by CR LF are each four characters long, so a check of length alone would let them
  // through. A missing or blank clientId is refused in the same way.
  const std::vector<json> requests = {
      {{"type", "pairRequest"}, {"clientId", "den"}, {"code", "123"}},
      {{"type", "pairRequest"}, {"clientId", "den"}, {"code", "12345"}},
      {{"type", "pairRequest"}, {"clientId", "den"}, {"code", "12a4"}},
      {{"type", "pairRequest"}, {"clientId", "den"}, {"code", "１２３４"}},
      {{"type", "pairRequest"}, {"clientId", "den"}, {"code", "12\r\n"}},
      {{"type", "pairRequest"}, {"clientId", "den"}, {"code", 1234}},
      {{"type", "pairRequest"}, {"clientId", "  "}, {"code", "1234"}},
      {{"type", "pairRequest"}, {"code", "1234"}},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.dump());
    auto tv = f.connectControl();
    tv.sendMessage(request);
    auto reply = tv.readMessage();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["type"], "pairDenied");
    EXPECT_TRUE(tv.waitClosed());
  }
  // All of them were turned down before the user was asked.
  EXPECT_TRUE(f.requests.empty());
  // No cooldown followed.
  auto tv = f.connectControl();
  tv.sendMessage({{"type", "pairRequest"},
                  {"clientId", "den"},
                  {"code", "1234"},
                  {"name", " " + std::string(60, 'n') + " "}});
  ASSERT_TRUE(f.until([&] { return f.requests.size() == 1; }));
  // Trimmed first, then cut to 40 characters. The other order would keep the leading space and 39
  // letters, and trimming would then leave 39.
  EXPECT_EQ(f.requests[0].name, std::string(40, 'n'));
}

TEST(TVCompanionServerTest, BusyWhilePendingAndCoolingDown) {
  Fixture f;
  auto first = f.connectControl();
  first.sendMessage({{"type", "pairRequest"}, {"clientId", "a"}, {"code", "1111"}});
  ASSERT_TRUE(f.until([&] { return f.requests.size() == 1; }));
  // Each probe uses a new connection, because the server closes it after answering pairBusy. The
  // clientId differs from the pending one, so the refusal applies to other TVs as well.
  auto busy = [&] {
    auto tv = f.connectControl();
    tv.sendMessage({{"type", "pairRequest"}, {"clientId", "b"}, {"code", "2222"}});
    auto reply = tv.readMessage();
    return reply && (*reply)["type"] == "pairBusy" && tv.waitClosed();
  };
  EXPECT_TRUE(busy());  // pending
  f.requests[0].decide(false);
  EXPECT_EQ(first.readMessage()->value("type", ""), "pairDenied");
  EXPECT_TRUE(busy());  // cooling down
  // The denial, not the earlier busy answers, is what began the wait. After 10 s the same request
  // gets through, and as the second entry in requests it also shows that neither probe reached the
  // user.
  f.clock.advance(10);
  auto later = f.connectControl();
  later.sendMessage({{"type", "pairRequest"}, {"clientId", "b"}, {"code", "2222"}});
  EXPECT_TRUE(f.until([&] { return f.requests.size() == 2; }));
}

TEST(TVCompanionServerTest, UnansweredRequestTimesOutAndLateApprovalDoesNothing) {
  Fixture f;
  auto tv = f.connectControl();
  tv.sendMessage({{"type", "pairRequest"}, {"clientId", "den"}, {"code", "1234"}});
  ASSERT_TRUE(f.until([&] { return f.requests.size() == 1; }));
  // The request lasts 120 s: nothing is sent at 119, and the denial comes with the next second.
  // This is far beyond the handshake limit, which does not apply while the pairing is pending.
  f.clock.advance(119);
  EXPECT_FALSE(tv.readMessage(100ms).has_value());
  f.clock.advance(1);
  EXPECT_EQ(tv.readMessage()->value("type", ""), "pairDenied");
  f.requests[0].decide(true);
  f.loop.runFor(50ms);
  // A new store over the same backends shows what was really saved, independent of anything the
  // server holds in memory.
  CompanionPairingStore store(f.defaults, f.credentials);
  EXPECT_FALSE(store.pairedToken("den"));
}

TEST(TVCompanionServerTest, ApprovalAfterTheTvLeftStoresNothingAndStartsNoCooldown) {
  Fixture f;
  {
    auto tv = f.connectControl();
    tv.sendMessage({{"type", "pairRequest"}, {"clientId", "den"}, {"code", "1234"}});
    ASSERT_TRUE(f.until([&] { return f.requests.size() == 1; }));
  }
  // The client went out of scope above and closed its socket; this gives the server time to notice
  // before the approval comes.
  f.loop.runFor(100ms);
  f.requests[0].decide(true);
  f.loop.runFor(50ms);
  CompanionPairingStore store(f.defaults, f.credentials);
  EXPECT_FALSE(store.pairedToken("den"));
  auto tv = f.connectControl();
  tv.sendMessage({{"type", "pairRequest"}, {"clientId", "den"}, {"code", "1234"}});
  // Reaching the user straight away shows that no cooldown is running, unlike after a denial,
  // where the next request is answered with pairBusy.
  EXPECT_TRUE(f.until([&] { return f.requests.size() == 2; }));
}

TEST(TVCompanionServerTest, NobodyToAskAnswersBusy) {
  Fixture f(/*askUser=*/false);
  auto tv = f.connectControl();
  tv.sendMessage({{"type", "pairRequest"}, {"clientId", "den"}, {"code", "1234"}});
  EXPECT_EQ(tv.readMessage()->value("type", ""), "pairBusy");
}

// ---------------------------------------------------------------------------------------------
// State, telemetry and back-pressure

TEST(TVCompanionServerTest, StateGoesToAuthorisedTvsOnly) {
  Fixture f;
  auto token = f.pairOffline("den");
  auto tv = f.authorized("den", token);
  // Connected and challenged but without a hello, so it takes up a connection and is not a
  // receiver of state.
  auto stranger = f.connectControl();
  f.server->pushState({{"tiltDb", 1.5}});
  auto state = tv.readMessage();
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, json({{"type", "state"}, {"tiltDb", 1.5}}));
  EXPECT_FALSE(stranger.readMessage(100ms).has_value());
}

// Sets the left meter and leaves the rest at its defaults. The value comes back as the first entry
// of "h", multiplied by 1000: 0.1 is read as 100 and 0.3 as 300, which lets a test tell which
// snapshot was sent.
EQDspProcessor::TelemetrySnapshot snapshotWithMeter(float vuLeft) {
  EQDspProcessor::TelemetrySnapshot s;
  s.vuLeft = vuLeft;
  return s;
}

TEST(TVCompanionServerTest, TelemetryIsThrottledAndPausedWhileAudioStreams) {
  Fixture f;
  auto token = f.pairOffline("den");
  auto tv = f.authorized("den", token);
  // 10 ms apart: one line; 30 ms after the last send: the next.
  // (settle: a TV whose previous line is still being sent would be skipped.)
  f.server->sendTelemetry(snapshotWithMeter(0.1f));
  f.settle();
  f.clock.advance(0.01);
  f.server->sendTelemetry(snapshotWithMeter(0.2f));
  f.settle();
  f.clock.advance(0.02);
  f.server->sendTelemetry(snapshotWithMeter(0.3f));
  auto first = tv.readMessageOfType("telemetry");
  auto second = tv.readMessageOfType("telemetry");
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["h"][0], 100);
  // 300 and not 200: a snapshot that comes too early is dropped, not kept for the next slot.
  EXPECT_EQ((*second)["h"][0], 300);
  EXPECT_FALSE(tv.readMessage(100ms).has_value());

  auto dsp = std::make_shared<EQDspProcessor>();
  f.server->attachDsp(dsp);
  auto pcm = f.streaming("den", token);
  ASSERT_TRUE(f.until([&] { return f.server->pcmClientCount() == 1; }));
  // A whole second passes, so the throttle cannot be the reason for the silence that follows; the
  // PCM stream is.
  f.clock.advance(1);
  f.server->sendTelemetry(snapshotWithMeter(0.4f));
  EXPECT_FALSE(tv.readMessage(100ms).has_value());
}

// One TV stops reading while another keeps up. The small receive buffer and a state of about 3 MiB
// leave bytes waiting in the server, which is what makes it treat the stalled TV as behind. The
// reading TV is checked at every stage, so slowness on one connection must not delay or drop
// anything on the other.
TEST(TVCompanionServerTest, StalledTvMissesTelemetryGetsOnlyNewestStateThenIsClosed) {
  Fixture f;
  auto token = f.pairOffline("den");
  auto stalled = f.authorized("stalled", f.pairOffline("stalled"), /*rcvbuf=*/4096);
  auto reading = f.authorized("den", token);
  // Fill the stalled TV's window and the server's send buffer with a large state.
  const std::string filler(3 << 20, 'x');
  f.server->pushState({{"n", 0}, {"filler", filler}});
  auto first = reading.readMessageOfType("state");
  ASSERT_TRUE(first);
  // The stalled TV is now behind: states 1 and 2 are held, only 2 stays.
  f.server->pushState({{"n", 1}});
  f.server->pushState({{"n", 2}});
  // If no message comes, the empty object yields -1, so the line fails as an ordinary expectation
  // instead of reading an empty optional.
  EXPECT_EQ(reading.readMessageOfType("state").value_or(json::object()).value("n", -1), 1);
  EXPECT_EQ(reading.readMessageOfType("state").value_or(json::object()).value("n", -1), 2);
  for (int i = 0; i < 3; ++i) {
    f.settle();
    // 50 ms is more than the telemetry interval, so each round is due a line. The reading TV gets
    // all three, while the stalled one is skipped because its earlier send is unfinished.
    f.clock.advance(0.05);
    f.server->sendTelemetry(snapshotWithMeter(0.5f));
    EXPECT_TRUE(reading.readMessageOfType("telemetry").has_value());
  }

  // The stalled TV reads again: the big state, then only the newest one, no telemetry.
  // Through a 4 KiB window the big line takes a while, more so under a sanitizer on a loaded
  // machine (beyond 10 s with four of these tests at once on two cores).
  auto big = stalled.readMessage(40000ms);
  auto newest = stalled.readMessage(10000ms);
  ASSERT_TRUE(big && newest);
  EXPECT_EQ((*big)["n"], 0);
  // State 1 was overwritten while it waited. A state is a full replacement for the one before, so
  // a slow TV loses nothing it still needs.
  EXPECT_EQ((*newest)["n"], 2);
  EXPECT_FALSE(stalled.readMessage(300ms).has_value());

  // Brings the count back to 1 before the next TV joins, so that a later return to 1 can only mean
  // the stuck one was dropped.
  stalled.close();
  ASSERT_TRUE(f.until([&] { return f.server->clientCount() == 1; }));
  // A TV that stops reading while more than the limit would pile up is closed.
  auto stuck = f.authorized("stuck", f.pairOffline("stuck"), /*rcvbuf=*/4096);
  f.server->pushState({{"n", 3}, {"filler", filler}});
  f.loop.runFor(100ms);
  // The first large state is still on its way when a second of the same size arrives. Holding both
  // is beyond what the server allows for one TV, so it closes the connection instead of letting
  // memory grow.
  f.server->pushState({{"n", 4}, {"filler", filler}});
  ASSERT_TRUE(f.until([&] { return f.server->clientCount() == 1; }));
  EXPECT_TRUE(stuck.waitClosed(5000ms));
  EXPECT_EQ(reading.readMessageOfType("state").value_or(json::object()).value("n", -1), 3);
  EXPECT_EQ(reading.readMessageOfType("state").value_or(json::object()).value("n", -1), 4);
}

// ---------------------------------------------------------------------------------------------
// PCM

// Feeds the processor from a thread of its own, like an audio callback: blocks of 576 frames
// every 12 ms whose left sample counts frames, so a client can check it got every one.
struct AudioFeeder {
  std::shared_ptr<EQDspProcessor> dsp;
  std::atomic<bool> running{true};
  std::atomic<uint64_t> frames{0};
  std::thread thread;
  explicit AudioFeeder(std::shared_ptr<EQDspProcessor> processor) : dsp(std::move(processor)) {
    dsp->setBypassed(true);
    dsp->setVolume(1.0);
    // Started in the constructor body, once all members exist and the processor is set up, because
    // the thread uses them at once.
    thread = std::thread([this] {
      std::vector<float> l(576), r(576), ol(576), or_(576);
      auto next = std::chrono::steady_clock::now();
      while (running) {
        for (size_t i = 0; i < l.size(); ++i) l[i] = r[i] = 0;
        dsp->process(l.data(), r.data(), 1, ol.data(), or_.data(), 1, l.size());
        frames += l.size();
        // The deadline moves by a fixed step instead of being taken from the current time, so a
        // late block is made up by the following ones. 576 frames every 12 ms average 48000 frames
        // a second.
        next += 12ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~AudioFeeder() {
    // The flag has to be cleared first or the join would wait forever. The join must finish before
    // the members go, since the thread reads them through this.
    running = false;
    thread.join();
  }
};

TEST(TVCompanionServerTest, PcmHelloProblemsCloseTheConnection) {
  Fixture f;
  auto token = f.pairOffline("den");
  // Each case builds the raw bytes, including any newline, since some are not valid JSON. The 3000
  // spaces have no newline at all: the server must give up because of the length and not wait for
  // the line to end.
  const std::vector<std::pair<const char*, std::function<std::string(const json&)>>> cases = {
      {"not json", [](const json&) { return std::string("hello\n"); }},
      {"wrong type",
       [](const json&) {
         return json{{"type", "hi"}, {"clientId", "den"}}.dump() + "\n";
       }},
      {"control proof",
       [&](const json& c) {
         return json{{"type", "hello"},
                     {"clientId", "den"},
                     {"proof", companion::computeProof(token, c["nonce"].get<std::string>(),
                                                       companion::kControlRoleLabel)}}
                    .dump() +
                "\n";
       }},
      {"longer than 2048 bytes", [](const json&) { return std::string(3000, ' '); }},
  };
  for (const auto& [why, hello] : cases) {
    SCOPED_TRACE(why);
    auto tv = TestTvClient::connect(f.server->pcmPort());
    auto challenge = tv.readMessage();
    ASSERT_TRUE(challenge);
    tv.sendRaw(hello(*challenge));
    EXPECT_TRUE(tv.waitClosed());
  }
  // No hello within 15 s.
  auto silent = TestTvClient::connect(f.server->pcmPort());
  ASSERT_TRUE(silent.readMessage());
  // Reaching exactly 15 s is enough for the connection to be closed.
  f.clock.advance(15);
  EXPECT_TRUE(silent.waitClosed());
  EXPECT_EQ(f.server->pcmClientCount(), 0);
}

TEST(TVCompanionServerTest, FourPcmConnectionsAtMostAndOnlyAudioAfterRegistering) {
  Fixture f;
  auto dsp = std::make_shared<EQDspProcessor>();
  f.server->attachDsp(dsp);
  // Audio from before any TV streamed is never sent.
  std::vector<float> before(4000, 0.5f);
  dsp->process(before.data(), before.data(), 1, before.data(), before.data(), 1, before.size());
  auto a = f.streaming("a", f.pairOffline("a"));
  // The audio below must come after the stream is registered, because frames processed earlier are
  // not sent to it.
  ASSERT_TRUE(f.until([&] { return f.server->pcmClientCount() == 1; }));
  std::vector<TestTvClient> waiting;
  // These stop after the challenge and are kept in the vector so their sockets stay open. With the
  // one that streams they fill the four places, though only that one is counted by pcmClientCount.
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(TestTvClient::connect(f.server->pcmPort()));
    ASSERT_TRUE(waiting.back().readMessage());
  }
  auto fifth = TestTvClient::connect(f.server->pcmPort());
  EXPECT_TRUE(fifth.waitClosed());
  std::vector<float> after(300, 0.0f);
  dsp->process(after.data(), after.data(), 1, after.data(), after.data(), 1, after.size());
  auto p = a.readPcmPacket();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->frameCount, 300u);  // not the 4000 frames from before
  EXPECT_FALSE(a.readPcmPacket(100ms).has_value());
}

TEST(TVCompanionServerTest, TwoStreamsAtMostAndTheSameTvReplacesItsStream) {
  Fixture f;
  auto dsp = std::make_shared<EQDspProcessor>();
  f.server->attachDsp(dsp);
  auto a = f.streaming("a", f.pairOffline("a"));
  auto b = f.streaming("b", f.pairOffline("b"));
  ASSERT_TRUE(f.until([&] { return f.server->pcmClientCount() == 2; }));
  // The processor's tap is on while someone streams and off again once the last stream has gone,
  // as the end of the test checks.
  EXPECT_TRUE(dsp->pcmTap().enabled());
  // Its token is valid; it is turned away because two other TVs are streaming already. A TV that
  // streams already is treated differently: its new stream below takes the place of the old one.
  auto c = f.streaming("c", f.pairOffline("c"));
  EXPECT_TRUE(c.waitClosed());
  auto a2 = f.streaming("a", f.pairOffline("a"));
  EXPECT_TRUE(a.waitClosed());
  ASSERT_TRUE(f.until([&] { return f.pcmCounts.size() >= 4; }));
  // a, then b, then a's old stream removed, then its new one counted. The refused c leaves no
  // entry.
  EXPECT_EQ(f.pcmCounts, (std::vector<int>{1, 2, 1, 2}));
  a2.close();
  b.close();
  ASSERT_TRUE(f.until([&] { return f.server->pcmClientCount() == 0; }));
  EXPECT_FALSE(dsp->pcmTap().enabled());
}

TEST(TVCompanionServerTest, StalledTvMissesPacketsWhileTheOtherGetsEveryOne) {
  Fixture f;
  auto dsp = std::make_shared<EQDspProcessor>();
  f.server->attachDsp(dsp);
  auto stalled = f.streaming("stalled", f.pairOffline("stalled"), /*rcvbuf=*/4096);
  auto reading = f.streaming("reading", f.pairOffline("reading"));
  ASSERT_TRUE(f.until([&] { return f.server->pcmClientCount() == 2; }));
  uint64_t received = 0;
  {
    // The scope ends the feeder and joins its thread before the rest is read, so no new frames
    // appear while the totals are compared.
    AudioFeeder feeder(dsp);
    // 4 s of audio at 48 kHz: far beyond what 48 packets and the stalled socket can hold (the
    // kernel grows a loopback send buffer to about a second of it on a loaded machine).
    while (received < 192000) {
      auto p = reading.readPcmPacket();
      ASSERT_TRUE(p);
      EXPECT_EQ(p->magic, kTvPcmMagic);
      EXPECT_EQ(p->sampleRate, 48000u);
      EXPECT_GE(p->frameCount, 256u);
      EXPECT_LE(p->frameCount, 1024u);
      received += p->frameCount;
    }
  }
  while (auto p = reading.readPcmPacket(300ms)) received += p->frameCount;
  // Every frame taken from the ring reached the reading TV.
  EXPECT_EQ(received, dsp->pcmTap().readPosition());
  uint64_t stalledFrames = 0;
  while (auto p = stalled.readPcmPacket(300ms)) stalledFrames += p->frameCount;
  // Not zero, because packets queued or buffered before the stall still arrive once it reads
  // again. Less than half shows that the rest was dropped rather than stored up.
  EXPECT_LT(stalledFrames, received / 2);
}

TEST(TVCompanionServerTest, BacklogBeyondOneSecondSkipsToTheLastSixth) {
  Fixture f;
  auto dsp = std::make_shared<EQDspProcessor>();
  f.server->attachDsp(dsp);
  auto tv = f.streaming("den", f.pairOffline("den"));
  // Audio processed before the tap is on would not reach the stream.
  ASSERT_TRUE(f.until([&] { return dsp->pcmTap().enabled(); }));
  // 60000 frames published at once, as after a stall of the PCM queue.
  std::vector<float> l(60000, 0.25f), r(60000, -0.25f);
  dsp->process(l.data(), r.data(), 1, l.data(), r.data(), 1, l.size());
  uint64_t frames = 0;
  size_t packets = 0;
  while (auto p = tv.readPcmPacket(300ms)) {
    frames += p->frameCount;
    ++packets;
  }
  // 60000 frames are more than one second at 48 kHz, so only the newest 48000 / 6 = 8000 are sent,
  // starting at frame 52000. The read position still ends at 60000, so the skipped frames count as
  // consumed.
  EXPECT_EQ(frames, 8000u);
  EXPECT_EQ(packets, 8u);  // 7 of 1024 and the last 832
  EXPECT_EQ(dsp->pcmTap().readPosition(), 60000u);
}

// ---------------------------------------------------------------------------------------------
// A credential store that keeps the user waiting

// Answers the next held reads or writes only once the test lets it, as a keyring does while
// it asks for a password; its writes may then fail, as when the user cancels the prompt.
class HeldCredentialStore : public InMemoryCredentialStore {
 public:
  // The hold comes before the real call in all three overrides. A held read therefore returns what
  // is stored when it is let go, and a held write or removal changes nothing until then.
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
    // Needed after an earlier answer(), which leaves the flag set; the new holds would otherwise
    // let their calls straight through.
    released = false;
  }
  int held() {
    std::lock_guard<std::mutex> g(lock);
    // Calls waiting right now, not all that were ever held; it returns to 0 after answer().
    return waiting;
  }
  // Answers every held call; returns once they have all left the store.
  void answer() {
    std::unique_lock<std::mutex> l(lock);
    released = true;
    changed.notify_all();
    // The wait gives up the lock so the held threads can wake and count themselves out. The
    // released flag stays set until the next holdNext, so a call that takes a leftover hold
    // afterwards is not stopped.
    changed.wait(l, [&] { return waiting == 0; });
  }

 private:
  // Takes one of the two counters by reference and touches it under the lock alone, so callers on
  // different threads each use up one hold. After holdNext(2, 0) the first two reads wait, a third
  // passes, and writes are not held. The lock is released on return, before the real store call
  // runs.
  void hold(int& toHold) {
    std::unique_lock<std::mutex> l(lock);
    if (toHold == 0) return;
    --toHold;
    ++waiting;
    changed.notify_all();
    changed.wait(l, [&] { return released; });
    --waiting;
    // Wakes answer(), which waits on the same condition variable for the last caller to leave.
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
    // Taken before the stores are moved into the fallback store. They stay valid because the
    // fixture keeps that store alive.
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
    // The test thread is still able to pump the loop here, so the held write must be running on
    // another thread.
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
    // The file store is written only when the keyring refuses the token; the TV is told it is
    // paired either way.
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
  // Both holds must be taken before another TV says hello. Otherwise the kitchen's lookup could
  // use up one of them and be the one that hangs.
  ASSERT_TRUE(f.until([&] { return store->held() == 2; }));

  // Lines behind a hello wait for its answer and then count, in order.
  auto kitchen = f.connectControl(&challenge);
  kitchen.sendHello("kitchen", kitchenToken, challenge);
  // Sent without waiting for authOK, so the server has to keep this line until the lookup is done.
  kitchen.sendMessage({{"type", "volume"}});
  EXPECT_EQ(kitchen.readMessage(10s)->value("type", ""), "authOK");
  ASSERT_TRUE(f.until([&] { return f.commands.size() == 1; }, 10000ms));
  EXPECT_EQ(f.commands[0].type, "volume");
  auto kitchenPcm = f.streaming("kitchen", kitchenToken);
  ASSERT_TRUE(f.until([&] { return f.server->pcmClientCount() == 1; }, 10000ms));

  // Half a second before the bound, then half a second after it. The TV gets a definite authFailed
  // instead of waiting as long as the store does.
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
  // Gives the two late results time to come back, so that a wrong effect on the counts would show.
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
  // One hold more than the cap: if the server began a lookup too many, it would be held as well
  // and push held() above the cap.
  store->holdNext(cap + 1, 0);
  // A peer reconnecting against a keyring that never answers: each hello fails after its
  // bound, but its lookup stays in the store.
  for (int round = 0; round * 4 < cap; ++round) {
    // Four is the most control connections the server takes at once, and all are gone before the
    // next round. The final comparison with the cap relies on the cap being a multiple of four.
    std::vector<TestTvClient> tvs;
    for (int i = 0; i < 4; ++i) {
      json challenge;
      tvs.push_back(f.connectControl(&challenge));
      tvs.back().sendHello("den", token, challenge);
    }
    // The lookups must have reached the store before the clock moves, so that it is their bound
    // that runs out.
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
  // The clock has not moved since this hello, so the refusal comes from the cap and not from a
  // time-out.
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->value("type", ""), "authFailed");
  EXPECT_EQ(store->held(), cap);
  // Once the store answers, lookups run again.
  store->answer();
  // One of the cap + 1 holds was not used; this clears it before the next lookup.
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
  // The removal is still held, so the token is still in the store. The refusal must therefore come
  // from what the server remembers, not from a lookup.
  EXPECT_EQ(again.readMessage(10s)->value("type", ""), "authFailed");
  store->answer();
  // Only a removal was held, so these reads on the test thread do not block.
  EXPECT_TRUE(f.until([&] { return !store->read(CompanionPairingStore::kTokensKey).has_value(); }));
}

TEST(TVCompanionServerTest, OlderTokensAnswerWhileTheStoreTakesThemOverOffTheMainThread) {
  auto store = std::make_shared<HeldCredentialStore>();
  // Armed before the fixture exists, since the server starts moving old tokens as soon as it is
  // set up. If that write ran on this thread, the constructor would not return, because answer()
  // is called from here later.
  store->holdNext(0, 1);
  const std::vector<uint8_t> token(32, 7);
  Fixture f(store, true, json{{"den", hexEncode(token)}});  // returns with the write held
  ASSERT_TRUE(f.until([&] { return store->held() == 1; }));
  auto tv = f.authorized("den", token);
  // The old copy stays until the store has accepted the token, so a failure or exit in between
  // does not lose the pairing.
  EXPECT_TRUE(f.defaults->value(CompanionPairingStore::kTokensKey));
  store->answer();
  EXPECT_TRUE(f.until([&] { return !f.defaults->value(CompanionPairingStore::kTokensKey); }));
  // Its preferences are empty, so it can have found the token only in the credential store.
  CompanionPairingStore next(std::make_shared<InMemoryUserDefaults>(), store);
  EXPECT_EQ(next.pairedToken("den"), token);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

TEST(TVCompanionServerTest, ForgetClosesEverythingAndOldTokensFail) {
  Fixture f;
  auto dsp = std::make_shared<EQDspProcessor>();
  f.server->attachDsp(dsp);
  auto token = f.pairOffline("den");
  auto control = f.authorized("den", token);
  auto pcm = f.streaming("den", token);
  ASSERT_TRUE(f.until([&] { return f.server->pcmClientCount() == 1; }));
  f.server->forgetPairedTVs();
  EXPECT_TRUE(control.waitClosed());
  EXPECT_TRUE(pcm.waitClosed());
  // The clients can see their sockets close before the counts drop, so the counts are waited for
  // separately.
  ASSERT_TRUE(
      f.until([&] { return f.server->clientCount() == 0 && f.server->pcmClientCount() == 0; }));
  json challenge;
  auto again = f.connectControl(&challenge);
  again.sendHello("den", token, challenge);
  EXPECT_EQ(again.readMessage()->value("type", ""), "authFailed");
}

TEST(TVCompanionServerTest, StopClosesListenersForGoodAndRestartNeedsAStart) {
  Fixture f;
  auto token = f.pairOffline("den");
  auto control = f.authorized("den", token);
  const uint16_t oldPort = f.server->controlPort();
  f.server->restartListeners();
  ASSERT_TRUE(f.until([&] { return f.server->controlPort() != oldPort; }));
  EXPECT_FALSE(control.waitClosed(100ms));  // open connections stay
  f.server->stop();
  EXPECT_TRUE(control.waitClosed());
  ASSERT_TRUE(f.until([&] { return f.server->controlPort() == 0 && f.server->pcmPort() == 0; }));
  // Restarting applies to a server that is running; after stop() it must leave the ports at 0. The
  // loop is pumped so that a listener opened by mistake would have time to show its port.
  f.server->restartListeners();
  f.loop.runFor(100ms);
  EXPECT_EQ(f.server->controlPort(), 0);
  EXPECT_EQ(f.server->pcmPort(), 0);
}

TEST(TVCompanionServerTest, DestroyingTheServerWhileTvsTalkIsSafeFromAnyThread) {
  // The last reference goes away on the test thread, on a queue (a completion holding it), or
  // on the main loop; repeated so that each happens. Sanitizers check the rest.
  for (int round = 0; round < 20; ++round) {
    auto f = std::make_unique<Fixture>();
    auto dsp = std::make_shared<EQDspProcessor>();
    f->server->attachDsp(dsp);
    auto token = f->pairOffline("den");
    auto control = f->authorized("den", token);
    auto pcm = f->streaming("den", token);
    std::vector<float> l(4096, 0.1f);
    // Audio, two commands and a state are all set going so that reads, sends and callbacks are in
    // progress when the server is released.
    dsp->process(l.data(), l.data(), 1, l.data(), l.data(), 1, l.size());
    control.sendRaw("{\"type\":\"x\"}\n{\"type\":\"y\"}\n");
    f->server->pushState({{"n", round}});
    // From 0 to 5700 microseconds in steps of 300, which moves the release to a different point of
    // that work in each round.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 300));
    TVCompanionServer::release(f->server);
    EXPECT_TRUE(control.waitClosed());
    // The fixture is still alive here, so work the server had already posted to the main loop can
    // run while the loop and clock exist.
    f->loop.runFor(10ms);
  }
}

}  // namespace
}  // namespace vornek
