#pragma once

// The receiver's side of the TV companion protocol as pure functions and small parsers: what
// the computer sends (control lines, the PCM stream) and what the receiver answers. No sockets,
// so every rule is testable on byte strings.

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::tv {

struct Telemetry {
  std::array<int, 9> h{};  // meters ×1000, h[6] peak dB ×10
  std::vector<int> s;      // spectrum, at most 64 bins of 0..1000
  std::vector<int> p;      // phase scope, at most 128 values of -1000..1000
};

// One line from the computer's control service, checked member by member. Anything that does
// not fit its type's shape is `invalid` and ignored by the session, like a line the server
// cannot parse is by the server.
struct ServerMessage {
  enum class Kind {
    invalid,  // not JSON, not an object, no text "type", or a known type with bad members
    challenge,
    authOK,
    authFailed,
    paired,
    pairBusy,
    pairDenied,
    state,
    telemetry,
    other,  // a well-formed message of a type this receiver does not know
  };
  Kind kind = Kind::invalid;
  std::string type;                  // the "type" member as sent
  std::string nonce, macId;          // challenge
  std::optional<std::string> proof;  // authOK
  std::vector<uint8_t> token;        // paired, decoded
  nlohmann::json state;              // state: the whole document
  Telemetry telemetry;               // telemetry
};

// Limits on what a line may carry; generous next to what the computer sends (32-character
// nonces, 36-character identifiers, 64-character proofs, 32-byte tokens).
inline constexpr size_t kMaxNonceChars = 256;
inline constexpr size_t kMaxMacIdChars = 128;
inline constexpr size_t kMinTokenBytes = 16;
inline constexpr size_t kMaxTokenBytes = 128;

ServerMessage parseServerLine(std::string_view line);

// Lines the receiver sends, each a compact JSON object and a line feed.
std::string helloLine(std::string_view clientId, std::string_view proof,
                      std::optional<std::string_view> clientNonce);
std::string pairRequestLine(std::string_view clientId, std::string_view code,
                            std::string_view name);
std::string commandLine(const nlohmann::json& command);

// Splits the PCM service's byte stream: first the challenge line, then "FPQE" packets back to
// back. Frames come out as interleaved stereo floats, each sample made finite and clamped to
// -1..1 whatever the computer sent.
class PcmStreamParser {
 public:
  static constexpr size_t kMaxChallengeBytes = 2048;
  static constexpr uint32_t kMagic = 0x45515046;  // "FPQE" read little-endian
  static constexpr size_t kHeaderBytes = 12;
  // The computer sends 256 to 1024 frames; anything up to this is taken, more is a broken
  // stream (and would make a hostile header a large allocation).
  static constexpr uint32_t kMaxFrames = 8192;
  static constexpr uint32_t kMinRate = 8000, kMaxRate = 384000;

  enum class Result { needMore, challenge, packet, error };

  // Feeds received bytes; then call next() until it answers needMore or error.
  void append(const uint8_t* data, size_t size);
  Result next();

  // After `challenge`: the line without its line feed.
  const std::string& challengeLine() const { return line; }
  // After `packet`: the packet's rate and frames.
  uint32_t sampleRate() const { return rate; }
  size_t frameCount() const { return frames.size() / 2; }
  const float* interleaved() const { return frames.data(); }
  // After `error`: why, one line.
  const std::string& error() const { return problem; }

 private:
  std::vector<uint8_t> buffer;
  size_t offset = 0;  // bytes of buffer already parsed
  bool seenChallenge = false;
  bool failed = false;
  std::string line;
  uint32_t rate = 0;
  std::vector<float> frames;
  std::string problem;
};

}  // namespace vornek::tv
