// The TV companion server: the control handshake, its framing and connection limits, and
// pairing.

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
// Handshake and framing

TEST(TVCompanionServerTest, ChallengeCarriesNonceAndMacId) {
  Fixture f;
  json challenge;
  auto tv = f.connectControl(&challenge);
  EXPECT_EQ(challenge["macId"], f.server->macId());
  EXPECT_EQ(challenge["v"], 1);
  std::string nonce = challenge["nonce"];
  // The nonce travels as hex text, so 32 characters stand for 16 bytes; the decode check below
  // rules out 32 characters that are not hex.
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_TRUE(hexDecode(nonce).has_value());
}

// Each row spoils one part of a hello, and every row must end in the same authFailed reply and a
// close. Because a failure ends the connection, the loop opens a new one per row.
TEST(TVCompanionServerTest, HelloFailuresAnswerAuthFailedAndClose) {
  Fixture f;
  auto token = f.pairOffline("den");
  struct Case {
    const char* why;
    // A function rather than a ready message, since a proof covers the nonce, which is known only
    // once that row's connection has its challenge.
    std::function<json(const json& challenge)> hello;
  };
  const std::vector<Case> cases = {
      {"unknown clientId",
       [&](const json& c) {
         // The proof itself is right for den's token and this nonce; only the id has no pairing,
         // so the refusal must come from the token lookup by clientId.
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
         // Token, nonce and id are all right and only the role label differs. Without the label in
         // the proof, one computed for the PCM service would also open the control channel.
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
  // The line ends in CR LF, so this also checks that a carriage return before the newline does not
  // spoil the hello.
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
  // This hello carried no clientNonce, so there is nothing for the server to prove.
  EXPECT_FALSE(reply->contains("proof"));
  // Both commands arrived in the same write as the end of the hello, so they have to wait until
  // the token lookup has authorised the connection and then come out in order. The text that is
  // not JSON, the array, the numeric type and the empty line yield no command and do not close the
  // connection either.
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
  // The whole line is 70,036 bytes, cut here so that the server holds 40,000 bytes with no newline
  // in sight. Dropping must go on until the newline: if framing resumed earlier, the tail object,
  // which belongs to the same line, could pass for a command.
  tv.sendRaw(big.substr(0, 40000));
  tv.sendRaw(big.substr(40000) + "\n{\"type\":\"next\"}\n");
  ASSERT_TRUE(f.until([&] { return !f.commands.empty(); }));
  // The wait above ends at the first command, so this gives a wrongly accepted second one time to
  // show up before the exact count.
  f.loop.runFor(50ms);
  ASSERT_EQ(f.commands.size(), 1u);
  EXPECT_EQ(f.commands[0].type, "next");
}

TEST(TVCompanionServerTest, ServerProofAnswersANonBlankClientNonce) {
  Fixture f;
  auto token = f.pairOffline("den");
  // A clientNonce of nothing but whitespace counts as absent: the hello still succeeds, but the
  // reply has no proof.
  for (const char* nonce : {"  \n ", "tv-nonce-1"}) {
    SCOPED_TRACE(nonce);
    json challenge;
    auto tv = f.connectControl(&challenge);
    tv.sendHello("den", token, challenge, companion::kControlRoleLabel, std::string(nonce));
    auto reply = tv.readMessage();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["type"], "authOK");
    if (std::string(nonce) == "tv-nonce-1") {
      // The proof runs the other way here: the TV's own nonce under the server's label, which lets
      // the TV check that the server holds the token too.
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
  // The first TV makes the count 1, its eviction publishes 0, and the second TV's authorisation
  // makes it 1 again. The old connection is thus gone before the new one is counted.
  EXPECT_EQ(f.counts, (std::vector<int>{1, 0, 1}));
  // Authorised connections pass hello and pairRequest on like any command.
  second.sendMessage({{"type", "hello"}, {"clientId", "x"}, {"proof", "y"}});
  second.sendMessage({{"type", "pairRequest"}, {"clientId", "x"}, {"code", "1234"}});
  ASSERT_TRUE(f.until([&] { return f.commands.size() == 2; }));
  EXPECT_EQ(f.commands[1].type, "pairRequest");
  // Once authorised, a connection's pairRequest is only a command for the application and must not
  // open a pairing prompt.
  EXPECT_TRUE(f.requests.empty());
}

TEST(TVCompanionServerTest, FifthConnectionIsRefusedUntilOneCloses) {
  Fixture f;
  std::vector<TestTvClient> tvs;
  // Four is kMaxControlConnections. None of these has sent a hello, so connections still in the
  // handshake take up places too.
  for (int i = 0; i < 4; ++i) tvs.push_back(f.connectControl());
  auto fifth = TestTvClient::connect(f.server->controlPort());
  EXPECT_TRUE(fifth.waitClosed());
  tvs.erase(tvs.begin());
  // The server notices the close on its own queue; retry until it has.
  bool accepted = false;
  for (int i = 0; i < 100 && !accepted; ++i) {
    auto again = TestTvClient::connect(f.server->controlPort());
    // An accepted connection is sent its challenge first, so any message means a place was free,
    // while a refused attempt yields none and the loop tries again.
    accepted = again.readMessage(100ms).has_value();
  }
  EXPECT_TRUE(accepted);
}

TEST(TVCompanionServerTest, UnauthorisedConnectionClosesAfterFifteenSeconds) {
  Fixture f;
  auto tv = f.connectControl();
  // The fixture's clock moves only when advanced: 14.9 s is just inside the 15 s limit, and the
  // 0.2 s below brings it to 15.1 s. The 100 ms given to waitClosed is real time and does not
  // count towards the limit.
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
  // 16 s is past the 15 s handshake limit but well within the 120 s allowed for the pairing, so
  // the request is still open. It shields the idle connection as well, although that one asked for
  // nothing.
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
  // Pushed before any TV is connected, so the server has to keep the document and send it on
  // authorisation. Its own type is replaced: the TV below receives "state", not "other".
  f.server->pushState({{"type", "other"}, {"volume", 0.5}});
  auto tv = f.connectControl();
  tv.sendMessage({{"type", "pairRequest"}, {"clientId", "den"}, {"code", "0042"}});
  ASSERT_TRUE(f.until([&] { return f.requests.size() == 1; }));
  // The request had no name, so the user is shown this default.
  EXPECT_EQ(f.requests[0].name, "TV");
  EXPECT_EQ(f.requests[0].code, "0042");
  f.requests[0].decide(true);
  f.requests[0].decide(false);  // later answers change nothing
  auto paired = tv.readMessage();
  ASSERT_TRUE(paired);
  EXPECT_EQ((*paired)["type"], "paired");
  auto token = hexDecode((*paired)["token"].get<std::string>());
  ASSERT_TRUE(token);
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
  // A code must be text of exactly four ASCII digits. Length alone does not decide it: "12\r\n"
  // has four characters too, and the full-width digits are digits but not ASCII. The last two rows
  // have a valid code but a blank or absent clientId.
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
  // The malformed requests were refused by the server itself; the user was never asked.
  EXPECT_TRUE(f.requests.empty());
  // No cooldown followed.
  auto tv = f.connectControl();
  tv.sendMessage({{"type", "pairRequest"},
                  {"clientId", "den"},
                  {"code", "1234"},
                  {"name", " " + std::string(60, 'n') + " "}});
  ASSERT_TRUE(f.until([&] { return f.requests.size() == 1; }));
  // The name is trimmed first and cut to 40 characters afterwards. In the opposite order the
  // leading space would use up one of the 40 and leave 39.
  EXPECT_EQ(f.requests[0].name, std::string(40, 'n'));
}

TEST(TVCompanionServerTest, BusyWhilePendingAndCoolingDown) {
  Fixture f;
  auto first = f.connectControl();
  first.sendMessage({{"type", "pairRequest"}, {"clientId", "a"}, {"code", "1111"}});
  ASSERT_TRUE(f.until([&] { return f.requests.size() == 1; }));
  // Each call uses a connection of its own, because a busy answer is final and closes it; true
  // needs both the reply and the close.
  auto busy = [&] {
    auto tv = f.connectControl();
    tv.sendMessage({{"type", "pairRequest"}, {"clientId", "b"}, {"code", "2222"}});
    auto reply = tv.readMessage();
    return reply && (*reply)["type"] == "pairBusy" && tv.waitClosed();
  };
  EXPECT_TRUE(busy());  // pending
  f.requests[0].decide(false);
  // Reading the denial first makes sure the decision has been applied, so the next probe meets the
  // cooldown and not the request still pending.
  EXPECT_EQ(first.readMessage()->value("type", ""), "pairDenied");
  EXPECT_TRUE(busy());  // cooling down
  // Exactly kPairCooldownSeconds: a request is accepted again at the 10 s mark itself, not only
  // after it.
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
  f.clock.advance(119);
  EXPECT_FALSE(tv.readMessage(100ms).has_value());
  // This makes 120 s in total, at which the server denies the request on its own. That counts as
  // the decision, so the approval below comes too late.
  f.clock.advance(1);
  EXPECT_EQ(tv.readMessage()->value("type", ""), "pairDenied");
  f.requests[0].decide(true);
  f.loop.runFor(50ms);
  // A second store over the same defaults and credentials shows what the server has persisted; a
  // token found here would mean the late approval had still paired the TV.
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
  // The block's end dropped the TV; this gives the server time to notice before the approval
  // arrives, so that the approval meets a connection already removed.
  f.loop.runFor(100ms);
  f.requests[0].decide(true);
  f.loop.runFor(50ms);
  CompanionPairingStore store(f.defaults, f.credentials);
  EXPECT_FALSE(store.pairedToken("den"));
  auto tv = f.connectControl();
  tv.sendMessage({{"type", "pairRequest"}, {"clientId", "den"}, {"code", "1234"}});
  // The clock has not moved since the approval, so reaching the user again shows that neither a
  // cooldown nor a leftover pending request is in the way.
  EXPECT_TRUE(f.until([&] { return f.requests.size() == 2; }));
}

TEST(TVCompanionServerTest, NobodyToAskAnswersBusy) {
  Fixture f(/*askUser=*/false);
  auto tv = f.connectControl();
  tv.sendMessage({{"type", "pairRequest"}, {"clientId", "den"}, {"code", "1234"}});
  // With nobody to ask, the answer comes at once, without the clock being advanced, instead of
  // leaving the TV to wait out the 120 s.
  EXPECT_EQ(tv.readMessage()->value("type", ""), "pairBusy");
}

}  // namespace
}  // namespace vornek
