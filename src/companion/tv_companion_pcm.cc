// The PCM channel of TVCompanionServer; everything here runs on `pcmQueue`.

#include <chrono>
#include <cstring>

#include "companion/companion_protocol.h"
#include "companion/hex.h"
#include "companion/tv_companion_server.h"
#include "companion/tv_pcm_packet.h"
#include "net/dns_sd.h"
#include "net/listener.h"
#include "platform/secure_random.h"

namespace vornek {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

void TVCompanionServer::startPcmListener() {
  // An existing listener is kept, so a caller that wants a new one must reset pcmListener first,
  // as restartListeners() does.
  if (pcmListener) return;
  net::Listener::Parameters parameters;
  parameters.tcp.keepaliveIdleSeconds = 5;
  parameters.tcp.interactiveVoice = true;
  parameters.tcp.sendBufferBytes = kPcmSendBufferBytes;
  if (options.advertise) {
    parameters.service = net::Listener::Service{
        net::dnsSdInstanceName("VORNEK EQ Audio (", hostNameForServices(), ")"),
        "_vornek-eq-pcm._tcp"};
  }
  if (auto created = net::Listener::create(*pcmQueue, std::move(parameters))) {
    // From here the slot drives the listener: adoptListener() publishes its port, sends new
    // connections to acceptPcmConnection(), and after a failure calls startPcmListener() again
    // once the restart delay has passed.
    adoptListener(kPcmSlot, std::move(created));
  }
}

void TVCompanionServer::acceptPcmConnection(ConnectionPtr connection) {
  // Handshakes in progress count against this limit too, so connections that never finish their
  // hello cannot pile up beyond it. kMaxPcmStreams is a separate limit, applied once the proof has
  // matched.
  if (pcmClients.size() + pcmPending.size() >= kMaxPcmConnections) {
    connection->cancel();
    return;
  }
  auto nonceBytes = randomBytes(16);
  if (!nonceBytes) {
    connection->cancel();
    return;
  }
  const Id id = connection->id();
  // The 16 random bytes become 32 hex characters. The nonce belongs to this connection alone, so a
  // proof computed for one connection does not match on another.
  pcmPending[id] = PendingPcm{connection, hexEncode(*nonceBytes), {}};
  std::weak_ptr<TVCompanionServer> weak = weak_from_this();
  connection->setStateHandler([weak, id](net::Connection::State state) {
    auto self = weak.lock();
    if (!self) return;
    if (state == net::Connection::State::ready) {
      auto it = self->pcmPending.find(id);
      if (it == self->pcmPending.end()) return;
      it->second.connection->send(self->challengeLine(it->second.nonce), [](bool) {});
      self->readPcmHello(id);
    } else if (state == net::Connection::State::failed ||
               state == net::Connection::State::cancelled) {
      // The connection may be in either map, depending on how far its handshake got. Both removals
      // do nothing for an id they don't find.
      self->pcmPending.erase(id);
      self->removePcmClient(id);
    }
  });
  connection->start();
  // A connection that finished its handshake is no longer in pcmPending, so the time-out leaves
  // its stream alone.
  after(*pcmQueue, kHandshakeTimeoutSeconds, [id](TVCompanionServer& s) {
    auto it = s.pcmPending.find(id);
    if (it == s.pcmPending.end()) return;
    ConnectionPtr c = it->second.connection;
    s.pcmPending.erase(it);
    c->cancel();
  });
}

void TVCompanionServer::readPcmHello(Id id) {
  auto it = pcmPending.find(id);
  if (it == pcmPending.end()) return;
  ConnectionPtr connection = it->second.connection;
  std::weak_ptr<TVCompanionServer> weak = weak_from_this();
  // The hello may arrive in pieces: each read appends to the pending entry's buffer and another is
  // requested until a newline shows up.
  connection->receive(
      1, kPcmHelloMaxBytes,
      [weak, id, connection](net::Connection::Bytes data, bool isComplete, bool error) {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->pcmPending.find(id);
        if (it == self->pcmPending.end()) return;
        std::string& buffer = it->second.buffer;
        buffer.append(data.begin(), data.end());
        const size_t lf = buffer.find('\n');
        // The newline is looked for before the end of the stream is considered, so a complete
        // hello is still handled when isComplete comes with its last bytes.
        if (lf == std::string::npos) {
          if (!isComplete && !error && buffer.size() <= kPcmHelloMaxBytes) {
            self->readPcmHello(id);
          } else {
            self->pcmPending.erase(it);
            connection->cancel();
          }
          return;
        }
        auto hello = parsePcmHello(std::string_view(buffer).substr(0, lf));
        if (!hello) {
          self->pcmPending.erase(it);
          connection->cancel();
          return;
        }
        // Stays pending (counted, closed by stop, forget and the handshake time-out) while the
        // store answers; nothing more is read from it until then.
        self->lookupToken(
            *self->pcmQueue, hello->clientId,
            [id, hello = *hello](TVCompanionServer& s, const std::optional<Bytes>& token) {
              s.finishPcmHello(id, hello, token);
            });
      });
}

void TVCompanionServer::finishPcmHello(Id id, const PcmHello& hello,
                                       const std::optional<Bytes>& token) {
  auto it = pcmPending.find(id);
  if (it == pcmPending.end()) return;  // closed while the store answered
  ConnectionPtr connection = it->second.connection;
  // Copied, because the erase below destroys the entry while the nonce is still needed for the
  // proof.
  const std::string nonce = it->second.nonce;
  pcmPending.erase(it);
  if (!token ||
      !companion::constantTimeEquals(
          hello.proof, companion::computeProof(*token, nonce, companion::kPcmRoleLabel))) {
    connection->cancel();
    return;
  }
  // Runs only after the proof matched, so a hello with a wrong proof cannot end a TV's running
  // stream. It comes before the limit check so that a reconnecting TV frees its own old place:
  // with every stream taken, one of them its own, it still gets in.
  evictDuplicatePcmClient(hello.clientId, id);
  if (pcmClients.size() >= kMaxPcmStreams) {
    connection->cancel();
    return;
  }
  registerPcmClient(id, connection, hello.clientId);
}

std::optional<TVCompanionServer::PcmHello> TVCompanionServer::parsePcmHello(std::string_view line) {
  // With exceptions off, malformed JSON gives a discarded value, which the is_object() test
  // rejects.
  json message = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return std::nullopt;
  auto type = message.find("type");
  if (type == message.end() || !type->is_string() || type->get<std::string>() != "hello") {
    return std::nullopt;
  }
  auto rawId = message.find("clientId");
  if (rawId == message.end() || !rawId->is_string()) return std::nullopt;
  auto clientId =
      companion::normalizeText(rawId->get<std::string>(), companion::kClientIdCharacters);
  if (!clientId) return std::nullopt;
  auto proof = message.find("proof");
  if (proof == message.end() || !proof->is_string()) return std::nullopt;
  return PcmHello{std::move(*clientId), proof->get<std::string>()};
}

std::optional<std::string> TVCompanionServer::validatePcmHello(std::string_view line,
                                                               std::string_view nonce) {
  auto hello = parsePcmHello(line);
  if (!hello) return std::nullopt;
  auto token = pairing->pairedToken(hello->clientId);
  if (!token) return std::nullopt;
  const std::string expected = companion::computeProof(*token, nonce, companion::kPcmRoleLabel);
  if (!companion::constantTimeEquals(hello->proof, expected)) return std::nullopt;
  return hello->clientId;
}

void TVCompanionServer::registerPcmClient(Id id, ConnectionPtr connection, std::string clientId) {
  pcmClients[id] = PcmClient{std::move(connection), std::move(clientId), 0};
  publishPcmClientCount();
  enableCapture();
  startPcmTimer();
  // A receive stays outstanding for the whole stream, since its completion is one way to learn
  // that the TV closed its end.
  discardPcmInput(id);
}

void TVCompanionServer::enableCapture() {
  // Audio captured before the first TV arrived is never sent.
  if (auto processor = dsp.lock()) processor->pcmTap().enable();
}

void TVCompanionServer::discardPcmInput(Id id) {
  auto it = pcmClients.find(id);
  if (it == pcmClients.end()) return;
  ConnectionPtr connection = it->second.connection;
  std::weak_ptr<TVCompanionServer> weak = weak_from_this();
  connection->receive(1, 256,
                      [weak, id, connection](net::Connection::Bytes, bool isComplete, bool error) {
                        auto self = weak.lock();
                        if (!self) return;
                        if (isComplete || error) {
                          connection->cancel();
                          self->removePcmClient(id);
                          return;
                        }
                        self->discardPcmInput(id);
                      });
}

void TVCompanionServer::evictDuplicatePcmClient(const std::string& clientId, Id except) {
  // Ids are collected first because removePcmClient() erases from the map this loop walks.
  std::vector<Id> duplicates;
  for (auto& [id, c] : pcmClients) {
    if (id != except && c.clientId == clientId) duplicates.push_back(id);
  }
  for (Id id : duplicates) {
    pcmClients[id].connection->cancel();
    removePcmClient(id);
  }
}

// Several paths can report the same lost connection, so a repeated call must find nothing and
// leave the count unpublished.
void TVCompanionServer::removePcmClient(Id id) {
  auto it = pcmClients.find(id);
  if (it == pcmClients.end()) return;
  pcmClients.erase(it);
  if (pcmClients.empty()) {
    pcmTimer.cancel();
    // An empty handle lets startPcmTimer() see that no timer is running when the next client
    // registers.
    pcmTimer = TaskHandle();
    if (auto processor = dsp.lock()) processor->pcmTap().disable();
  }
  publishPcmClientCount();
}

void TVCompanionServer::publishPcmClientCount() {
  const int count = static_cast<int>(pcmClients.size());
  // sendTelemetry() reads this from outside pcmQueue and sends nothing while the count is at least
  // 1.
  pcmClientCountAtomic = count;
  onMain([count](TVCompanionServer& s) {
    std::function<void(int)> callback;
    {
      std::lock_guard<std::mutex> g(s.callbackLock);
      // Copied under the lock and called after it is released, so the callback may itself set a
      // new callback without deadlocking.
      callback = s.onPcmClientCountChange;
    }
    if (callback) callback(count);
  });
}

void TVCompanionServer::startPcmTimer() {
  if (pcmTimer) return;
  using namespace std::chrono_literals;
  std::weak_ptr<TVCompanionServer> weak = weak_from_this();
  pcmTimer = pcmQueue->repeat(8ms, 12ms, 2ms, [weak] {
    if (auto self = weak.lock()) self->pumpPcm();
  });
}

void TVCompanionServer::pumpPcm() {
  if (pcmClients.empty()) return;
  auto processor = dsp.lock();
  if (!processor) return;
  auto eligible = [](const PcmClient& c) {
    return c.connection->state() == net::Connection::State::ready && c.inFlight < kPcmMaxInFlight;
  };
  std::weak_ptr<TVCompanionServer> weak = weak_from_this();
  for (int repetition = 0; repetition < kPcmPacketsPerTick; ++repetition) {
    bool anyone = false;
    for (auto& [id, c] : pcmClients) anyone = anyone || eligible(c);
    // Tested before take(), so no audio is taken from the tap when no client could receive it.
    if (!anyone) return;
    auto taken = processor->pcmTap().take(kPcmMaxFrames);
    if (!taken) return;
    // One packet, shared by every connection it goes to.
    auto packet = std::make_shared<const Bytes>(tvPcmPacket(taken->sampleRate, taken->interleaved));
    for (auto& [id, c] : pcmClients) {
      if (!eligible(c)) continue;  // that TV misses this packet
      // Counts sends not yet completed. A slow TV reaches kPcmMaxInFlight and is skipped until a
      // completion lowers the count, while the others keep receiving.
      ++c.inFlight;
      const Id cid = id;
      ConnectionPtr connection = c.connection;
      connection->send(packet, [weak, cid, connection](bool error) {
        auto self = weak.lock();
        if (!self) return;
        // Looked up again by id, since the client may have been removed while the send was under
        // way.
        auto it = self->pcmClients.find(cid);
        if (it == self->pcmClients.end()) return;
        if (it->second.inFlight > 0) --it->second.inFlight;
        if (error) {
          connection->cancel();
          self->removePcmClient(cid);
        }
      });
    }
  }
}

// Leaves the listener alone: after a forget, TVs can still connect and start a new handshake.
// Clearing pcmPending also makes finishPcmHello() ignore token lookups still on their way.
void TVCompanionServer::stopPcmStreaming() {
  pcmTimer.cancel();
  pcmTimer = TaskHandle();
  if (auto processor = dsp.lock()) processor->pcmTap().disable();
  for (auto& [id, p] : pcmPending) p.connection->cancel();
  for (auto& [id, c] : pcmClients) c.connection->cancel();
  pcmPending.clear();
  pcmClients.clear();
  publishPcmClientCount();
}

}  // namespace vornek
