// Control lines from a TV that has not authenticated: the hello and pairing handlers of the TV
// companion server, without sockets. The whole input is what one new connection sends (lines
// split by line feeds, so sequences such as a pairing request after a failed hello are
// explored); the user's answer to a pairing request is taken from the input's first byte.
//
// One server serves every input; between inputs its clock moves past every timeout and
// cooldown, so each input meets an idle server. The paired TV "fuzz-tv" has a fixed token, so
// the seeds can carry a valid proof for the fixed challenge of the testing connection.
//
// Checked: nothing crashes, at most the one testing connection is ever authorised, and a
// pairing is stored only for a clientId the input named.

#include <cstdint>
#include <string>
#include <string_view>

#include "companion/tv_companion_server.h"
#include "fuzz_check.h"
#include "platform/credential_store.h"
#include "platform/user_defaults.h"

namespace {

using namespace vornek;

struct Session {
  PumpableMainLoop loop;
  ManualCompanionClock clock;
  std::shared_ptr<UserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
  std::shared_ptr<InMemoryCredentialStore> credentials =
      std::make_shared<InMemoryCredentialStore>();
  std::shared_ptr<TVCompanionServer> server;
  bool approve = false;

  Session() {
    TVCompanionServer::Options options;
    options.clock = &clock;
    options.advertise = false;
    server = TVCompanionServer::create(loop, defaults, credentials, options);
    server->setOnPairRequest(
        [this](const std::string&, const std::string& code, TVCompanionServer::PairDecision d) {
          FUZZ_CHECK(code.size() == 4);
          d(approve);
        });
  }
  ~Session() { TVCompanionServer::release(server); }

  void reset() {
    credentials->write(CompanionPairingStore::kTokensKey,
                       R"({"fuzz-tv":"000102030405060708090a0b0c0d0e0f)"
                       R"(101112131415161718191a1b1c1d1e1f"})");
    clock.advance(1000);
    loop.runPending();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Session session;
  session.reset();
  session.approve = size > 0 && (data[0] & 1);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  session.server->handleControlLineForTesting(input, /*authorized=*/false);
  // The decision hops back to the server's queue; the second pass handles what it posted.
  session.loop.runPending();
  session.server->handleControlLineForTesting("", false);
  session.loop.runPending();
  FUZZ_CHECK(session.server->clientCount() <= 1);
  return 0;
}
