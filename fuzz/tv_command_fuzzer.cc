// Control lines from an authorised TV: the server turns each into a command for the
// application, and the delegate's router acts on it (EQ, volume, input, music, video). Each
// input is what one authorised connection sends, lines split by line feeds.
//
// One delegate and one server serve every input; before each input the EQ is brought back to
// its launch state through TV commands, so an input sees the same delegate whatever ran before.
//
// Checked after every input: the mirror and the processor stay in range, and the TV state
// document and the summary still serialise.

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/vornek_app_delegate.h"
#include "companion/tv_companion_server.h"
#include "fuzz_check.h"
#include "platform/credential_store.h"
#include "testing/app_harness.h"

namespace {

using namespace vornek;
using nlohmann::json;

bool serialises(const json& value) {
  try {
    (void)value.dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

struct Session : testkit::AppHarness {
  ManualCompanionClock clock;
  std::shared_ptr<TVCompanionServer> server;

  Session() {
    TVCompanionServer::Options serverOptions;
    serverOptions.clock = &clock;
    VornekAppDelegate::Options options = baseOptions();
    options.tvCompanion = makeTvServer(std::make_shared<InMemoryCredentialStore>(), serverOptions);
    server = options.tvCompanion;
    makeDelegate(std::move(options));
    // The router without the listeners: no port is opened for fuzzing.
    std::weak_ptr<VornekAppDelegate> weak = delegate;
    server->setOnRemoteCommand([weak](const TVCompanionServer::RemoteCommand& c) {
      if (auto d = weak.lock()) d->handleRemoteCommand(c.type, c.payload);
    });
  }
  ~Session() {
    delegate->tapEngine()->stop();
    delegate->tapEngine()->waitUntilIdle();
    delegate.reset();
    TVCompanionServer::release(server);
  }

  void backToLaunchState() {
    json gains = json::array();
    for (const auto& band : EQDspProcessor::defaultBands()) gains.push_back(band.gain);
    delegate->handleRemoteCommand("resetFilters", json::object());
    delegate->handleRemoteCommand("applyPreset", {{"gains", gains}, {"tiltDb", -0.5}});
    delegate->handleRemoteCommand("setBypassed", {{"bypassed", false}});
    delegate->handleRemoteCommand("setOutputMode", {{"mono", false}});
    delegate->handleRemoteCommand("setVolume", {{"volume", 0.72}});
    delegate->handleRemoteCommand("selectInputSource", {{"source", "system"}});
    settle();
    shell.scripts.clear();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Session session;
  session.backToLaunchState();
  session.server->handleControlLineForTesting(
      std::string_view(reinterpret_cast<const char*>(data), size), /*authorized=*/true);
  session.settle();

  auto& d = *session.delegate;
  const auto p = d.dsp->parameters();
  for (const auto& band : p.bands) {
    FUZZ_CHECK(band.gain >= -12 && band.gain <= 12);
    FUZZ_CHECK(std::isfinite(band.frequency) && std::isfinite(band.q));
  }
  FUZZ_CHECK(p.tiltDb >= -6 && p.tiltDb <= 6);
  FUZZ_CHECK(p.targetVolume >= 0 && p.targetVolume <= 1);
  FUZZ_CHECK(d.eqModel.volume >= 0 && d.eqModel.volume <= 1);
  FUZZ_CHECK(d.eqModel.tiltDb >= -6 && d.eqModel.tiltDb <= 6);
  FUZZ_CHECK(d.eqModel.masterFilters.hpfFreq >= 20 && d.eqModel.masterFilters.hpfFreq <= 240);
  FUZZ_CHECK(d.eqModel.masterFilters.lpfFreq >= 3000 && d.eqModel.masterFilters.lpfFreq <= 20000);
  for (const auto& section : p.coeffs) {
    FUZZ_CHECK(std::isfinite(section.b0) && std::isfinite(section.a1) && std::isfinite(section.a2));
  }
  FUZZ_CHECK(serialises(d.tvStateDocument(false)));
  FUZZ_CHECK(serialises(json(d.lastMsgSummary)));
  return 0;
}
