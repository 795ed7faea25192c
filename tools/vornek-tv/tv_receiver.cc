#include "tv_receiver.h"

#include <atomic>
#include <chrono>

#include "companion/companion_protocol.h"
#include "net/connection.h"
#include "platform/secure_random.h"
#include "platform/serial_queue.h"
#include "receiver_store.h"

namespace vornek::tv {

using net::Connection;

namespace {

std::chrono::milliseconds ms(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

// A computer that stops answering mid-line must not grow our buffer without end; its lines are
// a state document at most (tens of kilobytes with artwork: the artwork is base64 in it).
constexpr size_t kMaxServerLineBytes = 8 * 1024 * 1024;

}  // namespace

struct TvReceiver::State {
  std::shared_ptr<Connection> control;
  std::shared_ptr<Connection> pcm;
  std::unique_ptr<ControlSession> session;
  companion::LineFramer framer{kMaxServerLineBytes};
  PcmStreamParser pcmParser;
  bool controlReady = false;
  bool done = false;  // failed or stopped: no more events
  std::atomic<uint64_t> packets{0};
};

std::shared_ptr<TvReceiver> TvReceiver::create(Config config, std::shared_ptr<ReceiverStore> store,
                                               std::shared_ptr<PcmSink> sink,
                                               EventHandler handler) {
  return std::make_shared<TvReceiver>(std::move(config), std::move(store), std::move(sink),
                                      std::move(handler));
}

TvReceiver::TvReceiver(Config c, std::shared_ptr<ReceiverStore> s, std::shared_ptr<PcmSink> k,
                       EventHandler h)
    : config(std::move(c)),
      store(std::move(s)),
      sink(std::move(k)),
      handler(std::move(h)),
      queue(std::make_unique<SerialQueue>("com.zentrolabs.eq.tvreceiver")),
      st(std::make_unique<State>()) {}

TvReceiver::~TvReceiver() {
  // Handlers capture `this`: once the state is gone (on the queue) they return at once, and
  // the queue's destructor drops whatever is still posted.
  queue->sync([this] {
    if (st->control) st->control->cancel();
    if (st->pcm) st->pcm->cancel();
    st.reset();
  });
  queue.reset();
}

uint64_t TvReceiver::pcmPackets() const {
  // st lives until the destructor; the counter is atomic.
  return st ? st->packets.load() : 0;
}

void TvReceiver::emit(Event e) {
  if (st->done) return;
  if (handler) handler(e);
}

void TvReceiver::fail(Failure f, std::string text) {
  if (st->done) return;
  Event e = Event::of(Event::Kind::failed);
  e.failure = f;
  e.text = std::move(text);
  emit(std::move(e));
  st->done = true;
  if (st->control) st->control->cancel();
  if (st->pcm) st->pcm->cancel();
}

void TvReceiver::start() {
  queue->post([this] {
    if (!st || st->done) return;
    ControlSession::Hooks hooks;
    hooks.send = [this](std::string line) {
      if (st && st->control) st->control->send(line, [](bool) {});
    };
    hooks.tokenFor = [this](const std::string& macId) { return store->token(macId); };
    hooks.random = [](size_t n) { return randomBytes(n); };
    hooks.onPairingCode = [this](const std::string& code) {
      emit(Event::of(Event::Kind::pairingCode, code));
    };
    hooks.onPaired = [this](const std::string& macId, const std::vector<uint8_t>& token) {
      if (!store->storeToken(macId, token)) {
        // Going on would leave a pairing on the computer that this receiver forgets at exit.
        fail(Failure::storage, "the pairing could not be saved in the data folder");
        return;
      }
      emit(Event::of(Event::Kind::paired));
    };
    hooks.onAuthorized = [this](const std::string& macId) {
      if (st->done) return;
      emit(Event::of(Event::Kind::authorized, macId));
      if (config.pcmPort) connectPcm();
    };
    hooks.onFailure = [this](ControlSession::Failure f) {
      using F = ControlSession::Failure;
      const bool pairing = f == F::pairDenied || f == F::pairBusy;
      fail(pairing ? Failure::pairing
                   : (f == F::randomFailed ? Failure::lost : Failure::authentication),
           describe(f));
    };
    hooks.onState = [this](const nlohmann::json& doc) {
      Event e = Event::of(Event::Kind::state);
      e.state = doc;
      emit(std::move(e));
    };
    hooks.onTelemetry = [this](const Telemetry& t) {
      Event e = Event::of(Event::Kind::telemetry);
      e.telemetry = t;
      emit(std::move(e));
    };
    st->session = std::make_unique<ControlSession>(config.session, std::move(hooks));

    st->control = Connection::connect(*queue, config.host, config.port);
    st->control->setStateHandler([this](Connection::State s) {
      if (!st) return;
      if (s == Connection::State::ready) {
        st->controlReady = true;
        readControl();
      } else if (s == Connection::State::failed || s == Connection::State::cancelled) {
        if (!st->controlReady) {
          fail(Failure::unreachable,
               "cannot connect to " + config.host + " port " + std::to_string(config.port));
        } else {
          fail(Failure::lost, "the computer closed the connection");
        }
      }
    });
    st->control->start();
    queue->postAfter(ms(config.connectTimeoutSeconds), [this] {
      if (st && !st->controlReady) {
        fail(Failure::unreachable, "no answer from " + config.host + " port " +
                                       std::to_string(config.port) + " within the timeout");
      }
    });
  });
}

void TvReceiver::readControl() {
  st->control->receive(1, companion::LineFramer::kReadBytes,
                       [this](Connection::Bytes data, bool isComplete, bool error) {
                         if (!st || st->done) return;
                         st->framer.append(data.data(), data.size());
                         while (auto line = st->framer.nextLine()) {
                           st->session->handleLine(*line);
                           if (!st || st->done) return;
                         }
                         if (isComplete || error) {
                           // The computer closes after authFailed and pairing replies; the
                           // session has reported those already.
                           fail(Failure::lost, "the computer closed the connection");
                           return;
                         }
                         readControl();
                       });
}

void TvReceiver::pcmStopped(const std::shared_ptr<Connection>& pcm, std::string why) {
  pcm->cancel();
  if (st->pcm == pcm) st->pcm.reset();
  emit(Event::of(Event::Kind::pcmStopped, std::move(why)));
  // The computer refuses a third streaming TV and drops a stream that falls too far behind;
  // try again a little later, as long as the control connection stands.
  queue->postAfter(std::chrono::seconds(kPcmRetrySeconds), [this] {
    if (st && !st->done && !st->pcm) connectPcm();
  });
}

void TvReceiver::connectPcm() {
  st->pcmParser = PcmStreamParser();
  net::TcpOptions tcp;
  tcp.interactiveVoice = true;  // the same priority the computer gives the stream's packets
  auto pcm = Connection::connect(*queue, config.host, config.pcmPort, tcp);
  st->pcm = pcm;
  // The connection keeps its handlers; holding it weakly there avoids a cycle that would
  // outlive the receiver when the queue goes before the connection's last state arrives.
  std::weak_ptr<Connection> weakPcm = pcm;
  pcm->setStateHandler([this, weakPcm](Connection::State s) {
    auto pcm = weakPcm.lock();
    if (!pcm || !st || st->pcm != pcm) return;
    if (s == Connection::State::ready) {
      readPcm(pcm);
    } else if (s == Connection::State::failed || s == Connection::State::cancelled) {
      pcmStopped(pcm, "the audio stream closed");
    }
  });
  pcm->start();
}

void TvReceiver::readPcm(std::shared_ptr<Connection> pcm) {
  std::weak_ptr<Connection> weakPcm = pcm;
  pcm->receive(1, 65536, [this, weakPcm](Connection::Bytes data, bool isComplete, bool error) {
    auto pcm = weakPcm.lock();
    if (!pcm || !st || st->done || st->pcm != pcm) return;
    handlePcmBytes(pcm, data.data(), data.size());
    if (!st || st->done || st->pcm != pcm) return;
    if (isComplete || error) {
      pcmStopped(pcm,
                 "the computer closed the audio stream (two receivers may already be playing)");
      return;
    }
    readPcm(pcm);
  });
}

void TvReceiver::handlePcmBytes(const std::shared_ptr<Connection>& pcm, const uint8_t* data,
                                size_t n) {
  auto& parser = st->pcmParser;
  parser.append(data, n);
  for (;;) {
    auto r = parser.next();
    if (r == PcmStreamParser::Result::needMore) return;
    if (r == PcmStreamParser::Result::error) {
      pcmStopped(pcm, "bad audio stream: " + parser.error());
      return;
    }
    if (r == PcmStreamParser::Result::challenge) {
      auto m = parseServerLine(parser.challengeLine());
      // The audio service must belong to the computer this receiver authenticated with;
      // otherwise its proof would go to a stranger.
      if (m.kind != ServerMessage::Kind::challenge || m.macId != st->session->macId()) {
        pcmStopped(pcm, "the audio service belongs to another computer");
        return;
      }
      pcm->send(helloLine(config.session.clientId,
                          companion::computeProof(st->session->sessionToken(), m.nonce,
                                                  companion::kPcmRoleLabel),
                          std::nullopt),
                [](bool) {});
      emit(Event::of(Event::Kind::pcmStarted));
      continue;
    }
    st->packets.fetch_add(1);
    if (sink) sink->onPcm(parser.sampleRate(), parser.interleaved(), parser.frameCount());
  }
}

void TvReceiver::sendCommand(nlohmann::json command) {
  queue->post([this, command = std::move(command)] {
    if (!st || st->done) return;
    auto sent = Event::of(Event::Kind::commandSent);
    if (!st->session || st->session->phase() != ControlSession::Phase::authorized) {
      sent.failure = Failure::lost;
      emit(std::move(sent));
      return;
    }
    // Reported as soon as it is queued: every state line handled after this event was read
    // after the command left. A send that fails breaks the connection, which is reported.
    st->control->send(commandLine(command), [](bool) {});
    emit(Event::of(Event::Kind::commandSent));
  });
}

void TvReceiver::stop() {
  queue->sync([this] {
    if (!st) return;
    st->done = true;
    if (st->control) st->control->cancel();
    if (st->pcm) st->pcm->cancel();
  });
}

}  // namespace vornek::tv
