/*
 * Drives the receiver's handshake as a state machine fed one line at a time: parseServerLine turns
 * the text into a message, and the current phase decides which kinds count. A challenge leads to a
 * hello with a proof or to a pair request, and both routes end in authorized or failed. Messages
 * that do not fit the phase are dropped without changing it. Replies and events leave through the
 * hooks, which run inside handleLine.
 */
#include "control_session.h"

#include <cstdio>

#include "companion/companion_protocol.h"
#include "companion/hex.h"

namespace vornek::tv {

using companion::computeProof;
using companion::constantTimeEquals;

// send, tokenFor and random are called without a check, so they must be set; the event hooks may
// be empty.
ControlSession::ControlSession(Settings s, Hooks h) : settings(std::move(s)), hooks(std::move(h)) {}

std::optional<std::string> ControlSession::makePairingCode(
    const std::function<std::optional<std::vector<uint8_t>>(size_t)>& random) {
  // 65536 is not a multiple of 10000: values from 60000 up would favour the low codes.
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto b = random(2);
    if (!b || b->size() != 2) return std::nullopt;
    // The first byte is the high one: 0x00 0x2a gives 42 and the code "0042".
    const unsigned v = unsigned((*b)[0]) << 8 | (*b)[1];
    if (v >= 60000) continue;
    char code[5];
    std::snprintf(code, sizeof code, "%04u", v % 10000);
    return std::string(code);
  }
  // About 8 % of draws are rejected (5536 of 65536), so 64 in a row point to a broken source.
  return std::nullopt;
}

// Final: handleLine ignores every later line. The phase changes first, so the hook already sees
// failed.
void ControlSession::fail(Failure f) {
  current = Phase::failed;
  if (hooks.onFailure) hooks.onFailure(f);
}

void ControlSession::handleLine(std::string_view line) {
  if (current == Phase::failed) return;
  ServerMessage m = parseServerLine(line);
  using Kind = ServerMessage::Kind;
  switch (current) {
    case Phase::awaitingChallenge: {
      if (m.kind != Kind::challenge) return;
      serverMacId = m.macId;
      if (hooks.onChallenge) hooks.onChallenge(serverMacId);
      // An empty stored token counts as none and falls through to pairing.
      auto stored = settings.forcePairing ? std::nullopt : hooks.tokenFor(serverMacId);
      if (stored && !stored->empty()) {
        token = *stored;
        auto nonceBytes = hooks.random(16);
        if (!nonceBytes) return fail(Failure::randomFailed);
        clientNonce = hexEncode(*nonceBytes);
        // Set before sending, so a reply delivered from inside send meets the phase that expects
        // it.
        current = Phase::authenticating;
        hooks.send(helloLine(settings.clientId,
                             computeProof(token, m.nonce, companion::kControlRoleLabel),
                             clientNonce));
        return;
      }
      if (!settings.allowPairing) return fail(Failure::notPaired);
      auto code = makePairingCode(hooks.random);
      if (!code) return fail(Failure::randomFailed);
      current = Phase::pairing;
      if (hooks.onPairingCode) hooks.onPairingCode(*code);
      hooks.send(pairRequestLine(settings.clientId, *code, settings.name));
      return;
    }
    case Phase::authenticating:
      if (m.kind == Kind::authFailed) return fail(Failure::authFailed);
      if (m.kind != Kind::authOK) return;
      // The proof covers this session's nonce, so one from an earlier session does not match, and
      // its role label differs from the hello's, so our own proof sent back fails too.
      if (!m.proof || !constantTimeEquals(*m.proof, computeProof(token, clientNonce,
                                                                 companion::kServerRoleLabel))) {
        return fail(Failure::serverProofWrong);
      }
      current = Phase::authorized;
      if (hooks.onAuthorized) hooks.onAuthorized(serverMacId);
      return;
    case Phase::pairing:
      if (m.kind == Kind::pairDenied) return fail(Failure::pairDenied);
      if (m.kind == Kind::pairBusy) return fail(Failure::pairBusy);
      if (m.kind != Kind::paired) return;
      token = m.token;
      current = Phase::authorized;
      // onPaired comes before onAuthorized, so the caller can store the token before it acts on
      // the connection.
      if (hooks.onPaired) hooks.onPaired(serverMacId, token);
      if (hooks.onAuthorized) hooks.onAuthorized(serverMacId);
      return;
    case Phase::authorized:
      if (m.kind == Kind::state) {
        // Kept for latestState() even without an onState hook; telemetry is only passed on.
        state = m.state;
        if (hooks.onState) hooks.onState(m.state);
      } else if (m.kind == Kind::telemetry) {
        if (hooks.onTelemetry) hooks.onTelemetry(m.telemetry);
      }
      return;
    case Phase::failed:
      return;
  }
}

const char* describe(ControlSession::Failure failure) {
  using F = ControlSession::Failure;
  switch (failure) {
    case F::none:
      return "no failure";
    case F::notPaired:
      return "this receiver is not paired with that computer (run: vornek-tv pair)";
    case F::authFailed:
      return "authentication failed: the computer no longer accepts this receiver's pairing "
             "(run: vornek-tv pair)";
    case F::serverProofWrong:
      return "authentication failed: the computer could not prove it holds our pairing; it may "
             "be an impostor";
    case F::pairDenied:
      return "pairing denied on the computer (or not answered within two minutes)";
    case F::pairBusy:
      return "pairing busy: another pairing request is pending or was just denied; try again "
             "in 10 seconds";
    case F::randomFailed:
      return "no secure random source";
  }
  return "unknown failure";
}

}  // namespace vornek::tv
