#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "control_session.h"
#include "receiver_protocol.h"

namespace vornek {
class SerialQueue;
namespace net {
class Connection;
}
}  // namespace vornek

namespace vornek::tv {

class ReceiverStore;

// Where the PCM stream's frames go (the sound server, or a test's counter).
class PcmSink {
 public:
  virtual ~PcmSink() = default;
  // On the receiver's queue, in stream order; `interleaved` is valid for the call only.
  virtual void onPcm(uint32_t sampleRate, const float* interleaved, size_t frames) = 0;
};

// One receiver's connections to one computer: the control connection (handshake or pairing,
// then state, telemetry and commands) and, once authorised, the PCM stream.
//
// Threading: everything runs on the receiver's own serial queue; events and PCM reach the
// caller there, so a handler must not block. Methods may be called from any thread.
class TvReceiver : public std::enable_shared_from_this<TvReceiver> {
 public:
  struct Config {
    std::string host;
    uint16_t port = 0;
    uint16_t pcmPort = 0;  // 0: control only
    ControlSession::Settings session;
    double connectTimeoutSeconds = 5;
  };

  enum class Failure {
    none,
    unreachable,     // could not connect (exit 3)
    pairing,         // denied or busy (exit 4)
    authentication,  // token refused, server proof wrong, not paired (exit 5)
    lost,            // the connection broke after it was up (exit 1)
    storage,         // the new token could not be stored (exit 1)
  };

  struct Event {
    enum class Kind {
      pairingCode,  // text: the four digits to compare with the computer's alert
      paired,       // a new token was stored
      authorized,   // text: the computer's macId
      state,        // state: the document
      telemetry,    // telemetry
      pcmStarted,   // the audio stream's handshake went out
      pcmStopped,   // text: why
      commandSent,  // a sendCommand went out (failure lost when it could not)
      failed,       // failure and text; the receiver has stopped
    };
    Kind kind = Kind::failed;
    std::string text;
    nlohmann::json state;
    Telemetry telemetry;
    Failure failure = Failure::none;

    static Event of(Kind kind, std::string text = {}) {
      Event e;
      e.kind = kind;
      e.text = std::move(text);
      return e;
    }
  };
  using EventHandler = std::function<void(const Event&)>;

  static std::shared_ptr<TvReceiver> create(Config config, std::shared_ptr<ReceiverStore> store,
                                            std::shared_ptr<PcmSink> sink, EventHandler handler);
  ~TvReceiver();

  void start();
  // Sends one command on the control connection once authorised. A commandSent event follows,
  // in order with the other events: states after it were read after the command left (with
  // failure `lost` when the receiver was not authorised).
  void sendCommand(nlohmann::json command);
  // Closes both connections; no event follows.
  void stop();

  // How many PCM packets and frames have arrived (any thread).
  uint64_t pcmPackets() const;

  TvReceiver(Config config, std::shared_ptr<ReceiverStore> store, std::shared_ptr<PcmSink> sink,
             EventHandler handler);

 private:
  struct State;
  void emit(Event e);
  void fail(Failure f, std::string text);
  void readControl();
  void connectPcm();
  void pcmStopped(const std::shared_ptr<net::Connection>& pcm, std::string why);
  static constexpr int kPcmRetrySeconds = 2;
  void readPcm(std::shared_ptr<net::Connection> pcm);
  void handlePcmBytes(const std::shared_ptr<net::Connection>& pcm, const uint8_t* data, size_t n);

  const Config config;
  const std::shared_ptr<ReceiverStore> store;
  const std::shared_ptr<PcmSink> sink;
  const EventHandler handler;
  std::unique_ptr<SerialQueue> queue;
  std::unique_ptr<State> st;  // queue only
};

}  // namespace vornek::tv
