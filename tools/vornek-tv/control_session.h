#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver_protocol.h"

namespace vornek::tv {

// The receiver's side of one control connection, without the socket: lines in, lines out and
// events. From the challenge it either proves it holds the token paired with that computer
// (and insists that the computer proves the same in return) or, with no token, asks to pair
// with a fresh four-digit code.
//
// The computer's proof is what tells the receiver it talks to the computer it paired with, not
// to anything that answers on the advertised port: a hello always carries a client nonce, and
// an "authOK" without the matching proof is a failure.
//
// Not thread-safe; one per connection.
class ControlSession {
 public:
  enum class Phase { awaitingChallenge, authenticating, pairing, authorized, failed };
  enum class Failure {
    none,
    notPaired,         // no token for this computer and pairing not allowed
    authFailed,        // the computer refused our proof (it forgot us, or another token)
    serverProofWrong,  // the computer's proof is missing or wrong
    pairDenied,
    pairBusy,
    randomFailed,  // no secure random source for the nonce or code
  };

  struct Hooks {
    // Sends one line (line feed included).
    std::function<void(std::string line)> send;
    // The token stored for a computer, by the macId of its challenge.
    std::function<std::optional<std::vector<uint8_t>>(const std::string& macId)> tokenFor;
    // n secure random bytes, or nothing.
    std::function<std::optional<std::vector<uint8_t>>(size_t n)> random;
    // Events, in order.
    std::function<void(const std::string& macId)> onChallenge;
    std::function<void(const std::string& code)> onPairingCode;
    std::function<void(const std::string& macId, const std::vector<uint8_t>& token)> onPaired;
    std::function<void(const std::string& macId)> onAuthorized;
    std::function<void(Failure)> onFailure;
    std::function<void(const nlohmann::json& state)> onState;
    std::function<void(const Telemetry&)> onTelemetry;
  };

  struct Settings {
    std::string clientId;
    std::string name;
    bool allowPairing = true;
    bool forcePairing = false;  // pair even when a token is stored (a new token replaces it)
  };

  ControlSession(Settings settings, Hooks hooks);

  void handleLine(std::string_view line);

  Phase phase() const { return current; }
  const std::string& macId() const { return serverMacId; }
  std::optional<nlohmann::json> latestState() const { return state; }
  // The token this session proved or was given; empty before that.
  const std::vector<uint8_t>& sessionToken() const { return token; }

  // Four decimal digits, uniform over 0000-9999 (rejection sampling on two random bytes).
  static std::optional<std::string> makePairingCode(
      const std::function<std::optional<std::vector<uint8_t>>(size_t)>& random);

 private:
  void fail(Failure f);

  const Settings settings;
  const Hooks hooks;
  Phase current = Phase::awaitingChallenge;
  std::string serverMacId;
  std::vector<uint8_t> token;
  std::string clientNonce;
  std::optional<nlohmann::json> state;
};

const char* describe(ControlSession::Failure failure);

}  // namespace vornek::tv
