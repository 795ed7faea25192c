#pragma once

// A small TV for tests and benchmarks: a blocking loopback client of the control and PCM
// channels, in plain POSIX sockets so that it shares no queue or event loop with the server it
// talks to. Header-only; link vornek_companion for the proofs.
//
//   companion::TestTvClient tv = companion::TestTvClient::connect(server->controlPort());
//   auto challenge = tv.readMessage();               // {"type":"challenge","nonce",…}
//   tv.sendHello("living-room", token, *challenge);  // proof from the nonce
//   auto reply = tv.readMessage();                   // {"type":"authOK"}
//
// Not thread-safe; one thread per client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "companion/companion_protocol.h"
#include "testing/loopback_socket.h"

namespace vornek::companion {

class TestTvClient {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDefaultTimeout{3000};

  struct PcmPacket {
    uint32_t magic = 0;
    uint32_t sampleRate = 0;
    uint32_t frameCount = 0;
    std::vector<float> samples;  // interleaved left, right
  };

  TestTvClient() = default;
  TestTvClient(TestTvClient&& o) noexcept
      : fd(std::exchange(o.fd, -1)), buffer(std::move(o.buffer)) {}
  TestTvClient& operator=(TestTvClient&& o) noexcept {
    if (this != &o) {
      close();
      fd = std::exchange(o.fd, -1);
      buffer = std::move(o.buffer);
    }
    return *this;
  }
  ~TestTvClient() { close(); }

  // Connects to 127.0.0.1:port. A receive buffer size above 0 is set before connecting, which
  // bounds the window the server sees: a client that then stops reading stalls the server's
  // sends after a few kilobytes instead of megabytes.
  static TestTvClient connect(uint16_t port, int receiveBufferBytes = 0) {
    TestTvClient c;
    c.fd = testkit::connectLoopback(port, receiveBufferBytes, /*noDelay=*/true);
    return c;
  }

  bool connected() const { return fd >= 0; }

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  bool sendRaw(std::string_view bytes) { return testkit::sendAll(fd, bytes); }
  bool sendMessage(const nlohmann::json& message) { return sendRaw(message.dump() + "\n"); }

  // The next line (without its line feed), or nothing on time-out, end of stream or error.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = kDefaultTimeout) {
    const auto until = Clock::now() + timeout;
    while (true) {
      const size_t lf = buffer.find('\n');
      if (lf != std::string::npos) {
        std::string line = buffer.substr(0, lf);
        buffer.erase(0, lf + 1);
        return line;
      }
      if (!fill(until)) return std::nullopt;
    }
  }

  // The next line as a JSON object; nothing on time-out or when it is not one.
  std::optional<nlohmann::json> readMessage(std::chrono::milliseconds timeout = kDefaultTimeout) {
    auto line = readLine(timeout);
    if (!line) return std::nullopt;
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    return j;
  }

  // The next message whose "type" is `type`, skipping others (telemetry, state).
  std::optional<nlohmann::json> readMessageOfType(
      std::string_view type, std::chrono::milliseconds timeout = kDefaultTimeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      auto m = readMessage(left);
      if (!m) return std::nullopt;
      if (m->value("type", "") == type) return m;
    }
    return std::nullopt;
  }

  // Exactly n bytes, or nothing.
  std::optional<std::vector<uint8_t>> readBytes(
      size_t n, std::chrono::milliseconds timeout = kDefaultTimeout) {
    const auto until = Clock::now() + timeout;
    while (buffer.size() < n) {
      if (!fill(until)) return std::nullopt;
    }
    std::vector<uint8_t> out(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
    buffer.erase(0, n);
    return out;
  }

  std::optional<PcmPacket> readPcmPacket(std::chrono::milliseconds timeout = kDefaultTimeout) {
    auto header = readBytes(12, timeout);
    if (!header) return std::nullopt;
    PcmPacket p;
    p.magic = le32(header->data());
    p.sampleRate = le32(header->data() + 4);
    p.frameCount = le32(header->data() + 8);
    if (p.frameCount > 1 << 20) return std::nullopt;
    auto body = readBytes(8 * static_cast<size_t>(p.frameCount), timeout);
    if (!body) return std::nullopt;
    p.samples.resize(2 * static_cast<size_t>(p.frameCount));
    std::memcpy(p.samples.data(), body->data(), body->size());
    return p;
  }

  // True once the server has closed the connection (data still arriving is read and dropped).
  bool waitClosed(std::chrono::milliseconds timeout = kDefaultTimeout) {
    const auto until = Clock::now() + timeout;
    while (true) {
      buffer.clear();
      int r = waitReadable(until);
      if (r <= 0) return false;
      char tmp[65536];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
    }
  }

  // Bytes the kernel holds for this client that it has not read yet, plus what is buffered.
  size_t bufferedBytes() const { return buffer.size(); }

  // Answers a challenge with the proof for `token` on the control channel (or, with the PCM
  // label, on the PCM channel).
  bool sendHello(const std::string& clientId, const std::vector<uint8_t>& token,
                 const nlohmann::json& challenge, std::string_view label = kControlRoleLabel,
                 std::optional<std::string> clientNonce = std::nullopt) {
    const std::string nonce = challenge.value("nonce", "");
    nlohmann::json hello = {
        {"type", "hello"}, {"clientId", clientId}, {"proof", computeProof(token, nonce, label)}};
    if (clientNonce) hello["clientNonce"] = *clientNonce;
    return sendMessage(hello);
  }

 private:
  static uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }

  int waitReadable(Clock::time_point until) {
    if (fd < 0) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() < 0) return 0;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count()));
  }

  bool fill(Clock::time_point until) {
    if (waitReadable(until) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buffer.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd = -1;
  std::string buffer;
};

}  // namespace vornek::companion
