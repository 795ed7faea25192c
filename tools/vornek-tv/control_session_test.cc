/*
 * Tests the session without a socket: the fixture supplies hooks that record sent lines and
 * events, and each test feeds server lines to handleLine and checks what came out. Random bytes
 * are scripted, so nonces and pairing codes are known in advance. The cases cover both routes to
 * authorized, the refusals, lines that arrive in the wrong phase, and the drawing of codes.
 */
#include "control_session.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "companion/companion_protocol.h"
#include "companion/hex.h"

namespace vornek::tv {
namespace {

using companion::computeProof;
using nlohmann::json;

// Plays the computer's part with real proofs, and records what the session does.
struct Fixture {
  // Each line is stored parsed, so the comparisons do not depend on key order or spacing.
  std::vector<json> sent;
  std::vector<std::string> events;
  std::map<std::string, std::vector<uint8_t>> tokens;
  std::vector<uint8_t> nextRandom;  // served in order, then 0x11 bytes
  bool randomFails = false;

  // The hooks capture this, so the fixture must outlive the session and must not move. onChallenge
  // stays unset, which also exercises the session's check for a missing event hook.
  ControlSession make(bool allowPairing = true, bool forcePairing = false) {
    ControlSession::Hooks h;
    h.send = [this](std::string line) {
      EXPECT_EQ(line.back(), '\n');
      sent.push_back(json::parse(line));
    };
    h.tokenFor = [this](const std::string& mac) -> std::optional<std::vector<uint8_t>> {
      auto it = tokens.find(mac);
      if (it == tokens.end()) return std::nullopt;
      return it->second;
    };
    h.random = [this](size_t n) -> std::optional<std::vector<uint8_t>> {
      if (randomFails) return std::nullopt;
      std::vector<uint8_t> out;
      for (size_t i = 0; i < n; ++i) {
        if (!nextRandom.empty()) {
          out.push_back(nextRandom.front());
          nextRandom.erase(nextRandom.begin());
        } else {
          // With nothing scripted, a 16-byte nonce becomes 32 times the digit 1 in hex, and a
          // pairing draw is 0x1111 = 4369.
          out.push_back(0x11);
        }
      }
      return out;
    };
    h.onPairingCode = [this](const std::string& c) { events.push_back("code " + c); };
    h.onPaired = [this](const std::string& mac, const std::vector<uint8_t>& t) {
      events.push_back("paired " + mac + " " + std::to_string(t.size()));
    };
    h.onAuthorized = [this](const std::string& mac) { events.push_back("authorized " + mac); };
    // Failures are recorded as their describe() text, so a test can tell one reason from another
    // by comparing strings.
    h.onFailure = [this](ControlSession::Failure f) { events.push_back(describe(f)); };
    h.onState = [this](const json& s) { events.push_back("state " + s["volume"].dump()); };
    h.onTelemetry = [this](const Telemetry&) { events.push_back("telemetry"); };
    return ControlSession({"client-1", "Den", allowPairing, forcePairing}, std::move(h));
  }
};

const std::vector<uint8_t> kToken(32, 0x42);

// Only the MAC and the nonce vary; the hello test recomputes its expected proof from the default
// nonce.
std::string challenge(const std::string& mac = "MAC-A", const std::string& nonce = "0123abcd") {
  return json({{"type", "challenge"}, {"nonce", nonce}, {"macId", mac}, {"v", 1}}).dump();
}

// Each case runs the same challenge and hello, then differs only in the computer's answer. Just
// the proof made with the right token, nonce and role label may reach authorized.
TEST(ControlSessionTest, HelloProvesTheTokenAndInsistsOnTheComputersProof) {
  struct Case {
    const char* why;
    // A function rather than a text, because a right proof can only be computed once the hello has
    // revealed the client nonce.
    std::function<std::string(const std::string& clientNonce)> reply;
    ControlSession::Phase phase;
  };
  const Case cases[] = {
      {"right proof",
       [](const std::string& n) {
         return json({{"type", "authOK"},
                      {"proof", computeProof(kToken, n, companion::kServerRoleLabel)}})
             .dump();
       },
       ControlSession::Phase::authorized},
      {"no proof", [](const std::string&) { return std::string(R"({"type":"authOK"})"); },
       ControlSession::Phase::failed},
      {"proof for another nonce",
       [](const std::string&) {
         return json({{"type", "authOK"},
                      {"proof", computeProof(kToken, "other", companion::kServerRoleLabel)}})
             .dump();
       },
       ControlSession::Phase::failed},
      {"proof with the control label, as a relay of ours would have",
       [](const std::string& n) {
         // Right token and right nonce, so only the role label can make this case fail.
         return json({{"type", "authOK"},
                      {"proof", computeProof(kToken, n, companion::kControlRoleLabel)}})
             .dump();
       },
       ControlSession::Phase::failed},
      {"token refused", [](const std::string&) { return std::string(R"({"type":"authFailed"})"); },
       ControlSession::Phase::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f;
    f.tokens["MAC-A"] = kToken;
    auto s = f.make();
    s.handleLine(challenge());
    ASSERT_EQ(f.sent.size(), 1u);
    const json& hello = f.sent[0];
    EXPECT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["clientId"], "client-1");
    // The hello's proof is made over the computer's nonce, while the answer's proof is made over
    // ours.
    EXPECT_EQ(hello["proof"], computeProof(kToken, "0123abcd", companion::kControlRoleLabel));
    const std::string nonce = hello["clientNonce"];
    EXPECT_EQ(nonce, std::string(32, '1')) << "16 random bytes in hex";
    s.handleLine(c.reply(nonce));
    EXPECT_EQ(s.phase(), c.phase);
  }
}

TEST(ControlSessionTest, PairingShowsTheCodeItSendsAndKeepsTheToken) {
  Fixture f;
  // 0x002a is 42, which also checks that the code keeps its leading zeros.
  f.nextRandom = {0x00, 0x2a};  // 42
  auto s = f.make();
  s.handleLine(challenge());
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(
      f.sent[0],
      json({{"type", "pairRequest"}, {"clientId", "client-1"}, {"code", "0042"}, {"name", "Den"}}));
  s.handleLine(R"({"type":"state","volume":1})");  // not yet authorised: ignored
  s.handleLine(json({{"type", "paired"}, {"token", hexEncode(kToken)}}).dump());
  s.handleLine(R"({"type":"state","volume":0.5})");
  s.handleLine(R"({"type":"telemetry","h":[0,0,0,0,0,0,0,0,0],"s":[],"p":[]})");
  s.handleLine(R"({"type":"challenge","nonce":"00","macId":"MAC-B","v":1})");  // ignored now
  // The whole list is compared, so a state accepted too early or a second pairing started by the
  // late challenge would show up as an extra entry.
  EXPECT_EQ(f.events, (std::vector<std::string>{"code 0042", "paired MAC-A 32", "authorized MAC-A",
                                                "state 0.5", "telemetry"}));
  // The late challenge must not draw another request either.
  EXPECT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(s.sessionToken(), kToken);
}

// Looks at the last event only, since the denied and busy cases record their pairing code first.
TEST(ControlSessionTest, PairingOutcomesAndRefusals) {
  struct Case {
    const char* why;
    bool hasToken, allowPairing, forcePairing;
    // Empty when the challenge alone settles the outcome.
    std::string reply;
    std::string lastEvent;
  };
  const Case cases[] = {
      {"denied", false, true, false, R"({"type":"pairDenied"})",
       describe(ControlSession::Failure::pairDenied)},
      {"busy", false, true, false, R"({"type":"pairBusy"})",
       describe(ControlSession::Failure::pairBusy)},
      {"a status call never pairs", false, false, false, "",
       describe(ControlSession::Failure::notPaired)},
      {"pair again although a token is stored", true, true, true, "", "code 4369"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f;
    // Matters for the forced case: without forcePairing this token would lead to a hello, and no
    // code would be recorded.
    if (c.hasToken) f.tokens["MAC-A"] = kToken;
    auto s = f.make(c.allowPairing, c.forcePairing);
    s.handleLine(challenge());
    if (!c.reply.empty()) s.handleLine(c.reply);
    ASSERT_FALSE(f.events.empty());
    EXPECT_EQ(f.events.back(), c.lastEvent);
  }
}

TEST(ControlSessionTest, ATokenIsOnlyOfferedToTheComputerItWasMadeBy) {
  Fixture f;
  f.tokens["MAC-A"] = kToken;
  // Pairing is off, so an unknown computer must end in failure rather than in a pair request that
  // would fill sent.
  auto s = f.make(/*allowPairing=*/false);
  s.handleLine(challenge("MAC-B"));
  EXPECT_TRUE(f.sent.empty()) << "no proof made with MAC-A's token goes to MAC-B";
  EXPECT_EQ(s.phase(), ControlSession::Phase::failed);
}

TEST(ControlSessionTest, JunkBeforeAndAroundTheHandshakeIsIgnored) {
  Fixture f;
  f.tokens["MAC-A"] = kToken;
  auto s = f.make();
  // The list mixes text that is not JSON, JSON of the wrong shape, answers that come before any
  // challenge, and a challenge without a macId. None may send a line or change the phase.
  for (const char* junk : {"", "nope", "[]", R"({"type":"authOK"})", R"({"type":"paired"})",
                           R"({"type":"challenge","nonce":"x"})"}) {
    s.handleLine(junk);
  }
  EXPECT_TRUE(f.sent.empty());
  EXPECT_EQ(s.phase(), ControlSession::Phase::awaitingChallenge);
  // A proper challenge still works afterwards, so the junk left no trace in the session.
  s.handleLine(challenge());
  EXPECT_EQ(s.phase(), ControlSession::Phase::authenticating);
}

TEST(ControlSessionTest, PairingCodesAreUniformFourDigitTexts) {
  // Two bytes above 59999 are drawn again rather than folded onto the low codes.
  std::vector<std::vector<uint8_t>> draws = {{0xff, 0xff}, {0xea, 0x60}, {0x27, 0x0f}};
  size_t i = 0;
  // The draws are 65535, 60000 and 9999: the first two are rejected, with 60000 testing the exact
  // limit, and the third is used. at() throws if a fourth draw is made.
  auto code = ControlSession::makePairingCode(
      [&](size_t) -> std::optional<std::vector<uint8_t>> { return draws.at(i++); });
  EXPECT_EQ(code, "9999");
  EXPECT_EQ(i, 3u);
  // A source that returns nothing ends the attempt at once, without a retry.
  EXPECT_FALSE(ControlSession::makePairingCode([](size_t) { return std::nullopt; }));
}

}  // namespace
}  // namespace vornek::tv
