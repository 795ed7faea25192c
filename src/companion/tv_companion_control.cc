// The control channel and the pairing flow of TVCompanionServer; everything here runs on
// `queue`.

#include "companion/companion_protocol.h"
#include "companion/hex.h"
#include "companion/tv_companion_server.h"
#include "net/dns_sd.h"
#include "net/listener.h"
#include "platform/secure_random.h"

namespace vornek {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

namespace {

// Serialises without indentation and adds the line feed that ends a message on the wire. The
// replace handler substitutes invalid UTF-8 where the default would throw. The shared, constant
// buffer can be queued or held without being copied.
std::shared_ptr<const Bytes> lineBytes(const json& message) {
  std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
  text.push_back('\n');
  return std::make_shared<const Bytes>(text.begin(), text.end());
}

// Checks the type first, because get would throw on a number or null. Callers thus treat a member
// of the wrong type like a missing one.
std::optional<std::string> textMember(const json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Exactly four ASCII digits; a full-width digit or a line break is not one.
bool isPairingCode(const std::string& code) {
  if (code.size() != 4) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// 16 random bytes as 32 hex digits, or nothing when the random source fails.
std::optional<std::string> newNonce() {
  auto bytes = randomBytes(16);
  if (!bytes) return std::nullopt;
  return hexEncode(*bytes);
}

}  // namespace

// Does nothing while a listener exists. When creation fails nothing is adopted.
void TVCompanionServer::startControlListener() {
  if (listener) return;
  net::Listener::Parameters parameters;
  // Keepalive probes let the system notice a TV that vanished without closing, so that its slot
  // can be freed.
  parameters.tcp.keepaliveIdleSeconds = 5;
  if (options.advertise) {
    parameters.service = net::Listener::Service{
        net::dnsSdInstanceName("VORNEK EQ (", hostNameForServices(), ")"), "_vornek-eq._tcp"};
  }
  if (auto created = net::Listener::create(*queue, std::move(parameters))) {
    adoptListener(kControlSlot, std::move(created));
  }
}

// Takes a connection in as unauthorised and gives it a fresh challenge. The limit counts
// unauthorised connections as well, and the handshake timer removes those that never prove
// themselves.
void TVCompanionServer::acceptControlConnection(ConnectionPtr connection) {
  if (clients.size() >= kMaxControlConnections) {
    connection->cancel();
    return;
  }
  auto nonce = newNonce();
  if (!nonce) {
    connection->cancel();  // a predictable challenge would let a recorded proof be replayed
    return;
  }
  const Id id = connection->id();
  ControlClient& client = clients[id];
  client.connection = connection;
  client.challenge = std::move(nonce);

  // The handler captures the id and a weak pointer rather than the entry: the entry may be erased
  // before a state change arrives, and a strong pointer would keep the server alive through its
  // own connection.
  std::weak_ptr<TVCompanionServer> weak = weak_from_this();
  connection->setStateHandler([weak, id](net::Connection::State state) {
    auto self = weak.lock();
    if (!self) return;
    if (state == net::Connection::State::ready) {
      auto it = self->clients.find(id);
      if (it == self->clients.end()) return;
      // The challenge is still set here, since it is cleared on authorisation and reading starts
      // only after this line is queued.
      std::string line = self->challengeLine(*it->second.challenge);
      self->sendControl(id, std::make_shared<const Bytes>(line.begin(), line.end()));
      self->readControl(id);
    } else if (state == net::Connection::State::failed ||
               state == net::Connection::State::cancelled) {
      self->removeControlClient(id);
    }
  });
  connection->start();
  after(*queue, kHandshakeTimeoutSeconds, [id](TVCompanionServer& s) { s.checkHandshake(id); });
}

void TVCompanionServer::checkHandshake(Id id) {
  auto it = clients.find(id);
  if (it == clients.end() || it->second.authorized) return;
  if (pairPending) {
    // The connection may be the TV whose request the user is looking at, or one waiting for
    // it, so it survives; but it is looked at again later, or a peer could hold every slot
    // for as long as requests keep coming.
    after(*queue, kHandshakeTimeoutSeconds, [id](TVCompanionServer& s) { s.checkHandshake(id); });
    return;
  }
  // The connection is copied out because erasing the entry drops the reference held there. With
  // the entry gone first, the cancelled state that follows finds nothing left to remove.
  ConnectionPtr connection = it->second.connection;
  removeControlClient(id);
  if (connection) connection->cancel();
}

// Starts one receive at a time, with `receiving` as the guard. It can therefore be called from
// several places without two reads competing for the same stream.
void TVCompanionServer::readControl(Id id) {
  auto it = clients.find(id);
  if (it == clients.end() || !it->second.connection) return;
  if (it->second.receiving) return;
  it->second.receiving = true;
  ConnectionPtr connection = it->second.connection;
  std::weak_ptr<TVCompanionServer> weak = weak_from_this();
  connection->receive(
      1, companion::LineFramer::kReadBytes,
      [weak, id, connection](net::Connection::Bytes data, bool isComplete, bool error) {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the bytes are handled, so that handling them may start the next read
        // itself; the call at the end of this callback is then stopped by the guard.
        if (auto it = self->clients.find(id); it != self->clients.end()) {
          it->second.receiving = false;
        }
        // Data may arrive together with the end of the stream, so it is handled before the
        // connection is closed.
        if (!data.empty()) self->handleControlBytes(id, data.data(), data.size());
        if (isComplete || error) {
          connection->cancel();
          self->removeControlClient(id);
          return;
        }
        auto it = self->clients.find(id);
        // While a hello or a pairing is being checked no new read starts. Further bytes wait in
        // the connection instead of piling up in the framer; resumeControl takes up reading again.
        if (it != self->clients.end() && !it->second.checking) self->readControl(id);
      });
}

// Continues after a check: first the lines already in the framer, then new reads. One of those
// lines may remove the client or start another check, hence the second lookup and the second test
// of `checking`.
void TVCompanionServer::resumeControl(Id id) {
  auto it = clients.find(id);
  if (it == clients.end()) return;
  it->second.checking = false;
  handleControlBytes(id, nullptr, 0);
  it = clients.find(id);
  if (it != clients.end() && !it->second.checking) readControl(id);
}

// Adds bytes to the client's framer and handles the lines that are complete. A null pointer with
// size 0 just works through what is already held. When a line sets `checking`, the loop stops and
// leaves the later lines in the framer, in order.
void TVCompanionServer::handleControlBytes(Id id, const uint8_t* data, size_t size) {
  auto it = clients.find(id);
  if (it == clients.end()) return;
  it->second.framer.append(data, size);
  // Handling a line may remove this connection (and its framer): look it up every time.
  while (true) {
    auto current = clients.find(id);
    if (current == clients.end() || current->second.checking) return;
    auto line = current->second.framer.nextLine();
    if (!line) return;
    handleControlLine(*line, id);
  }
}

// Malformed lines, non-objects and messages without a text "type" are ignored without closing the
// connection. Before authorisation only "hello" and "pairRequest" have an effect; afterwards every
// typed message goes to the callback as a command, those two included.
void TVCompanionServer::handleControlLine(const std::string& line, Id id) {
  if (line.empty()) return;
  auto it = clients.find(id);
  if (it == clients.end()) return;
  // Without exceptions a parse error yields a discarded value, which is not an object and so falls
  // out at the next test.
  json message = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return;
  auto type = textMember(message, "type");
  if (!type) return;
  if (it->second.authorized) {
    RemoteCommand command{*type, std::move(message)};
    onMain([command = std::move(command)](TVCompanionServer& s) {
      std::function<void(const RemoteCommand&)> callback;
      {
        // The callback is copied under the lock and called outside it, so a callback that needs
        // the same lock cannot deadlock.
        std::lock_guard<std::mutex> g(s.callbackLock);
        callback = s.onRemoteCommand;
      }
      if (callback) callback(command);
    });
    return;
  }
  if (*type == "hello") {
    handleHello(message, id);
  } else if (*type == "pairRequest") {
    handlePairRequest(message, id);
  }
}

// First half of the login: checks the form of the message and starts the token lookup; finishHello
// compares the proof when the answer arrives. A missing or unusable clientId or proof gives
// authFailed, whereas a clientNonce that is absent or normalises to nothing only means that the
// server sends no proof of its own.
void TVCompanionServer::handleHello(const json& message, Id id) {
  auto it = clients.find(id);
  if (it == clients.end()) return;
  auto fail = [&] { closeWithReply(id, {{"type", "authFailed"}}); };
  if (!it->second.challenge) return fail();
  auto rawId = textMember(message, "clientId");
  auto clientId =
      rawId ? companion::normalizeText(*rawId, companion::kClientIdCharacters) : std::nullopt;
  if (!clientId) return fail();
  auto proof = textMember(message, "proof");
  if (!proof) return fail();
  std::optional<std::string> clientNonce;
  if (auto rawNonce = textMember(message, "clientNonce")) {
    clientNonce = companion::normalizeText(*rawNonce, companion::kClientNonceCharacters);
  }
  // Set before the lookup starts, so that lines behind the hello wait until its outcome is known.
  it->second.checking = true;
  lookupToken(*queue, *clientId,
              [id, clientId = *clientId, proof = *proof, clientNonce](
                  TVCompanionServer& s, const std::optional<Bytes>& token) {
                s.finishHello(id, clientId, proof, clientNonce, token);
              });
}

void TVCompanionServer::finishHello(Id id, const std::string& clientId, const std::string& proof,
                                    const std::optional<std::string>& clientNonce,
                                    const std::optional<Bytes>& token) {
  // The TV may have left during the lookup, so nothing from before it is relied on.
  auto it = clients.find(id);
  if (it == clients.end() || !it->second.challenge) return;
  if (!token) return closeWithReply(id, {{"type", "authFailed"}});
  // HMAC over the challenge, ":" and "vornek.control", as 64 lower-case hex digits. The comparison
  // is by bytes, so the same proof in upper case does not match.
  const std::string expected =
      companion::computeProof(*token, *it->second.challenge, companion::kControlRoleLabel);
  if (!companion::constantTimeEquals(expected, proof)) {
    return closeWithReply(id, {{"type", "authFailed"}});
  }

  json reply = {{"type", "authOK"}};
  // Lets the TV check the server in turn: this proof covers the TV's own nonce and can be made
  // only with the shared token.
  if (clientNonce) {
    reply["proof"] = companion::computeProof(*token, *clientNonce, companion::kServerRoleLabel);
  }
  evictDuplicateClient(clientId, id);
  // Eviction erases entries from `clients`, so this one is looked up afresh.
  it = clients.find(id);
  if (it == clients.end()) return;
  it->second.clientId = clientId;
  authorizeClient(id, reply);
  // Commands a TV sent right behind its hello count, in order.
  resumeControl(id);
}

// Checks the request, then asks the user through onPairRequest. Bad input gets pairDenied; a sound
// request that cannot be put to the user now gets pairBusy. One request is pending at a time, and
// `pairPending` stays set until applyPairDecision or finishPairing clears it.
void TVCompanionServer::handlePairRequest(const json& message, Id id) {
  auto deny = [&] { closeWithReply(id, {{"type", "pairDenied"}}); };
  auto rawId = textMember(message, "clientId");
  auto clientId =
      rawId ? companion::normalizeText(*rawId, companion::kClientIdCharacters) : std::nullopt;
  if (!clientId) return deny();
  auto code = textMember(message, "code");
  if (!code || !isPairingCode(*code)) return deny();
  bool canAsk;
  {
    std::lock_guard<std::mutex> g(callbackLock);
    canAsk = static_cast<bool>(onPairRequest);
  }
  // Three reasons to refuse: another request is open, a refusal was too recent, or no callback is
  // there to show the code.
  if (pairPending || clock.uptimeSeconds() < pairCooldownUntil || !canAsk) {
    closeWithReply(id, {{"type", "pairBusy"}});
    return;
  }
  auto rawName = textMember(message, "name");
  auto name =
      rawName ? companion::normalizeText(*rawName, companion::kNameCharacters) : std::nullopt;

  pairPending = true;
  // Copies of the request share the one `decided` flag. The timer below and the user's answer both
  // end in applyPairDecision, and whichever comes first counts.
  PairRequest request{id, *clientId, name.value_or("TV"), std::make_shared<bool>(false)};
  after(*queue, kPairTimeoutSeconds,
        [request](TVCompanionServer& s) { s.applyPairDecision(false, request); });

  std::weak_ptr<TVCompanionServer> weak = weak_from_this();
  // May be called from another thread or more than once: it only posts to `queue`, where the
  // shared flag drops repeats.
  PairDecision decision = [weak, request](bool approved) {
    auto self = weak.lock();
    if (!self) return;
    self->queue->post([weak, request, approved] {
      if (auto me = weak.lock()) me->applyPairDecision(approved, request);
    });
  };
  onMain([name = request.name, code = *code, decision](TVCompanionServer& s) {
    std::function<void(const std::string&, const std::string&, PairDecision)> callback;
    {
      std::lock_guard<std::mutex> g(s.callbackLock);
      callback = s.onPairRequest;
    }
    if (callback) {
      callback(name, code, decision);
    } else {
      // The callback can be cleared between the check above and this call. Refusing at once keeps
      // the request from staying open until the time-out.
      decision(false);
    }
  });
}

// Takes the first decision, whether from the user or the timer. A refusal starts the cooldown and
// closes the connection, so a time-out counts as a refusal; an approval goes on to the credential
// store and ends in finishPairing.
void TVCompanionServer::applyPairDecision(bool approved, const PairRequest& request) {
  if (*request.decided) return;
  *request.decided = true;
  auto it = clients.find(request.id);
  if (it == clients.end()) {
    pairPending = false;
    return;  // the TV left: no token, no cooldown
  }
  if (!approved) {
    pairPending = false;
    pairCooldownUntil = clock.uptimeSeconds() + kPairCooldownSeconds;
    closeWithReply(request.id, {{"type", "pairDenied"}});
    return;
  }
  // Made here rather than on the store's thread: OpenSSL keeps state per thread, and a thread
  // still waiting for the keyring when the program ends would never free it.
  auto token = randomBytes(CompanionPairingStore::kTokenBytes);
  if (!token) return finishPairing(request, std::nullopt);
  // Still pending while the store writes: the keyring may now be asking the user to choose a
  // password, and the TV's connection must outlast the handshake time-out meanwhile.
  it->second.checking = true;
  // The work given to the store has no server at hand, so it returns a function to be run with the
  // server afterwards. The last argument covers the case in which no result comes from the store.
  const bool started = withCredentials(
      *queue, kCredentialWriteSeconds, /*capped=*/false,
      [request, token = std::move(*token)](CompanionPairingStore& store) {
        std::optional<CompanionPairingStore::Pairing> made =
            store.registerPairing(request.clientId, request.name, token);
        return std::function<void(TVCompanionServer&)>(
            [request, made = std::move(made)](TVCompanionServer& s) {
              s.finishPairing(request, made);
            });
      },
      [request](TVCompanionServer& s) { s.finishPairing(request, std::nullopt); });
  // Without this the pairing would never finish: `pairPending` would stay set and later requests
  // would be answered with pairBusy.
  if (!started) finishPairing(request, std::nullopt);
}

void TVCompanionServer::finishPairing(const PairRequest& request,
                                      std::optional<CompanionPairingStore::Pairing> made) {
  // Cleared before any return, so each outcome makes room for the next request.
  pairPending = false;
  auto it = clients.find(request.id);
  if (it == clients.end()) return;  // the TV left while the store wrote
  // A token the credential store could not keep would stop working after a restart, and one
  // from a failed random source is no secret: refuse both rather than hand them out.
  if (!made || !made->stored) {
    closeWithReply(request.id, {{"type", "pairDenied"}});
    return;
  }
  evictDuplicateClient(request.clientId, request.id);
  it = clients.find(request.id);
  if (it == clients.end()) return;
  it->second.clientId = request.clientId;
  // The TV gets its token in hex and is authorised on this same connection, without a hello. Lines
  // it sent while waiting are handled next.
  authorizeClient(request.id, {{"type", "paired"}, {"token", hexEncode(made->token)}});
  resumeControl(request.id);
}

// Erases the entry but does not cancel the connection, which is left to the caller. A second call
// for the same id does nothing, so it may follow from both a cancel and its state change. The
// count is published after the erase, and only if an authorised client left.
void TVCompanionServer::removeControlClient(Id id) {
  auto it = clients.find(id);
  if (it == clients.end()) return;
  const bool wasAuthorized = it->second.authorized;
  clients.erase(it);
  if (wasAuthorized) publishClientCount();
}

// Keeps one authorised connection per clientId, the newest. Ids are collected first because
// removeControlClient erases from the map being walked.
void TVCompanionServer::evictDuplicateClient(const std::string& clientId, Id except) {
  std::vector<Id> duplicates;
  for (auto& [id, c] : clients) {
    if (id != except && c.authorized && c.clientId == clientId) duplicates.push_back(id);
  }
  for (Id id : duplicates) {
    ConnectionPtr connection = clients[id].connection;
    if (connection) connection->cancel();
    removeControlClient(id);
  }
}

// The reply is queued before the state, so the TV sees authOK or paired first. While the reply is
// still unsent, sendStateTo holds the state back until it has left. Clearing the challenge ends
// its use for this connection.
void TVCompanionServer::authorizeClient(Id id, const json& reply) {
  auto it = clients.find(id);
  if (it == clients.end()) return;
  it->second.authorized = true;
  it->second.challenge.reset();
  sendControl(id, lineBytes(reply));
  if (latestStateData) sendStateTo(id, latestStateData);
  publishClientCount();
}

void TVCompanionServer::publishClientCount() {
  int count = 0;
  // Counted anew each time rather than adjusted, so the number cannot drift from the entries.
  for (auto& [id, c] : clients) count += c.authorized ? 1 : 0;
  clientCountAtomic = count;
  onMain([count](TVCompanionServer& s) {
    std::function<void(int)> callback;
    {
      std::lock_guard<std::mutex> g(s.callbackLock);
      callback = s.onClientCountChange;
    }
    if (callback) callback(count);
  });
}

void TVCompanionServer::disconnectAllControlClients() {
  for (auto& [id, c] : clients) {
    if (c.connection) c.connection->cancel();
  }
  // Entries are cleared together and one count of 0 is published, instead of one for each client.
  clients.clear();
  publishClientCount();
}

// Removes the client first, so that none of its further lines are handled and its slot is free at
// once. The completion handler keeps the connection alive until the reply has been sent or has
// failed, then cancels it.
void TVCompanionServer::closeWithReply(Id id, const json& reply) {
  auto it = clients.find(id);
  if (it == clients.end()) return;
  ConnectionPtr connection = it->second.connection;
  removeControlClient(id);
  if (!connection) return;
  connection->send(lineBytes(reply), [connection](bool) { connection->cancel(); });
}

// Counts the bytes as unsent before sending and takes them off when the send completes; the limit
// and the holding of states rest on this number. It can remove the client, so callers must look
// the id up again afterwards.
void TVCompanionServer::sendControl(Id id, std::shared_ptr<const Bytes> bytes) {
  auto it = clients.find(id);
  if (it == clients.end() || !it->second.connection) return;
  ControlClient& client = it->second;
  if (overUnsentLimit(client, bytes->size())) return closeStalled(id);
  client.unsentBytes += bytes->size();
  // Kept separately because `bytes` is moved into the send.
  const size_t size = bytes->size();
  std::weak_ptr<TVCompanionServer> weak = weak_from_this();
  ConnectionPtr connection = client.connection;
  connection->send(std::move(bytes), [weak, id, size, connection](bool error) {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->clients.find(id);
    if (it == self->clients.end()) return;
    if (error) {
      connection->cancel();
      self->removeControlClient(id);
      return;
    }
    ControlClient& c = it->second;
    // The minimum keeps the unsigned count from wrapping below zero.
    c.unsentBytes -= std::min(c.unsentBytes, size);
    if (c.unsentBytes == 0 && c.heldState) {
      // Taken out of the client before sending, since overUnsentLimit would otherwise count the
      // held state as well as the bytes being added.
      auto held = std::move(c.heldState);
      c.heldState.reset();
      self->sendControl(id, std::move(held));
    }
  });
}

bool TVCompanionServer::overUnsentLimit(const ControlClient& client, size_t adding) const {
  // One line to a TV that has nothing outstanding always goes, however large the document.
  const size_t held = client.heldState ? client.heldState->size() : 0;
  // With 10 bytes before and 20 to add, a limit of 30 still lets the line through and 29 does not.
  const size_t before = client.unsentBytes + held;
  return before > 0 && before + adding > kMaxUnsentControlBytes;
}

void TVCompanionServer::closeStalled(Id id) {
  // The TV has stopped reading: holding more for it would only grow our memory.
  auto it = clients.find(id);
  if (it == clients.end()) return;
  ConnectionPtr connection = it->second.connection;
  removeControlClient(id);
  if (connection) connection->cancel();
}

void TVCompanionServer::sendStateTo(Id id, const std::shared_ptr<const Bytes>& line) {
  auto it = clients.find(id);
  if (it == clients.end()) return;
  if (it->second.unsentBytes > 0) {
    // Behind: only the newest state matters, sent once the earlier sends have left.
    ControlClient& client = it->second;
    // The older state is dropped before the test, so that only the one replacing it counts towards
    // the limit.
    client.heldState.reset();
    if (overUnsentLimit(client, line->size())) return closeStalled(id);
    client.heldState = line;
    return;
  }
  sendControl(id, line);
}

void TVCompanionServer::broadcastToAuthorized(const std::shared_ptr<const Bytes>& line,
                                              bool isTelemetry) {
  // Ids are collected first because a send may find a stalled TV and erase its entry, which must
  // not happen during the walk over `clients`.
  std::vector<Id> targets;
  for (auto& [id, c] : clients) {
    if (!c.authorized) continue;
    // A TV still busy with earlier lines would only queue meters it shows too late.
    if (isTelemetry && c.unsentBytes > 0) continue;
    targets.push_back(id);
  }
  for (Id id : targets) {
    if (isTelemetry) {
      sendControl(id, line);
    } else {
      sendStateTo(id, line);
    }
  }
}

// Feeds one line through the same framing and dispatch as network data, for a client without a
// connection. Replies go nowhere, as sendControl and closeWithReply return when there is no
// connection.
void TVCompanionServer::handleControlLineForTesting(std::string_view line, bool authorized) {
  std::string text(line);
  queue->sync([&] {
    if (testingClient != 0) removeControlClient(testingClient);
    // Identities of real connections count up from 1; these count down from the top.
    static Id nextTestingId = ~Id{0};
    testingClient = nextTestingId--;
    ControlClient& client = clients[testingClient];
    // As long as a real nonce, 32 characters, so an unauthorised test client can go through
    // handleHello.
    client.challenge = std::string(32, '0');
    if (authorized) {
      client.authorized = true;
      client.challenge.reset();
      client.clientId = "testing";
    }
    client.framer.append(text);
    client.framer.append("\n");
    // No new bytes: this works through the line just put into the framer.
    handleControlBytes(testingClient, nullptr, 0);
  });
}

}  // namespace vornek
