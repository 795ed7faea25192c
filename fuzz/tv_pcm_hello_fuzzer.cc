// The one line a TV sends on the PCM channel: the hello that must carry a valid proof for the
// connection's challenge. The paired TV "fuzz-tv" has a fixed token and the challenge a fixed
// nonce, so the seeds can carry a valid proof.
//
// Checked: a hello is accepted only with exactly the proof for that token, nonce and the PCM
// role, and what it yields is the normalised clientId of a paired TV.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "companion/companion_protocol.h"
#include "companion/tv_companion_server.h"
#include "fuzz_check.h"
#include "platform/credential_store.h"
#include "platform/user_defaults.h"

namespace {

using namespace vornek;

constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";

struct Session {
  PumpableMainLoop loop;
  ManualCompanionClock clock;
  std::shared_ptr<InMemoryCredentialStore> credentials =
      std::make_shared<InMemoryCredentialStore>();
  std::shared_ptr<TVCompanionServer> server;
  std::vector<uint8_t> token;

  Session() {
    for (uint8_t i = 0; i < 32; ++i) token.push_back(i);
    credentials->write(CompanionPairingStore::kTokensKey,
                       R"({"fuzz-tv":"000102030405060708090a0b0c0d0e0f)"
                       R"(101112131415161718191a1b1c1d1e1f"})");
    TVCompanionServer::Options options;
    options.clock = &clock;
    options.advertise = false;
    server = TVCompanionServer::create(loop, std::make_shared<InMemoryUserDefaults>(), credentials,
                                       options);
  }
  ~Session() { TVCompanionServer::release(server); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Session session;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto clientId = session.server->validatePcmHello(line, kNonce);
  if (!clientId) return 0;
  FUZZ_CHECK(*clientId == "fuzz-tv");
  auto hello = nlohmann::json::parse(line);
  FUZZ_CHECK(hello["proof"].get<std::string>() ==
             companion::computeProof(session.token, kNonce, companion::kPcmRoleLabel));
  return 0;
}
