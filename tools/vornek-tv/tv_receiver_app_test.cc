// The receiver against the program's own TV wiring: the delegate with its TV companion server
// on loopback and its engine on the simulated devices, the headless shell's pairing alert, the
// delegate's command router (whose EQ mirror and processor a receiver's command changes) and
// the PCM stream of the processor's output.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "app/vornek_app_delegate.h"
#include "companion/tv_companion_server.h"
#include "platform/credential_store.h"
#include "receiver_store.h"
#include "testing/app_harness.h"
#include "testing/temp_folder.h"
#include "tv_receiver.h"

namespace vornek::tv {
namespace {

using namespace std::chrono_literals;
using Kind = TvReceiver::Event::Kind;

// Drives one receiver through pairing, state, commands and audio against the app delegate, and
// checks each step from both ends. Events arrive on the receiver's queue and are appended to a
// list under a lock; the test thread polls that list through `until`, which keeps the simulated
// devices running, and reads it through `last`. The server must have its ports before the receiver
// is configured, and the alert must be answered before authorization can follow.
class ReceiverAppTest : public ::testing::Test, protected testkit::AppHarness {
 protected:
  ReceiverAppTest() : AppHarness(LoopClock::manual) {
    TVCompanionServer::Options serverOptions;
    serverOptions.clock = &tvClock;
    VornekAppDelegate::Options options = baseOptions();
    options.tvCompanion = makeTvServer(credentials, serverOptions);
    // Keep a second reference here, since the options are moved into the delegate and the test
    // still needs the ports and the final release.
    server = options.tvCompanion;
    makeDelegate(std::move(options));
  }
  // The receiver goes first: its handler writes to `events` under `lock`, and destroying it drains
  // its queue while both still exist. The server is released only after the delegate that used it
  // is gone.
  ~ReceiverAppTest() override {
    if (receiver) receiver->stop();
    receiver.reset();
    delegate->applicationWillTerminate();
    delegate.reset();
    TVCompanionServer::release(server);
  }

  // The simulated devices run their callbacks meanwhile.
  bool until(const std::function<bool()>& pred) { return AppHarness::until(pred, 10s, true); }

  // Searches from the newest event back and returns a copy, so the caller can inspect it after the
  // lock is dropped while the queue keeps appending.
  std::optional<TvReceiver::Event> last(Kind k) {
    std::lock_guard<std::mutex> g(lock);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->kind == k) return *it;
    }
    return std::nullopt;
  }

  ManualCompanionClock tvClock;
  std::shared_ptr<CredentialStore> credentials = std::make_shared<InMemoryCredentialStore>();
  std::shared_ptr<TVCompanionServer> server;
  testkit::TempFolder data{"tv-app"};
  const std::filesystem::path dataDir = data.path;
  std::mutex lock;
  std::vector<TvReceiver::Event> events;
  std::shared_ptr<TvReceiver> receiver;
  // The count is atomic because `onPcm` runs on the receiver's queue while the test thread reads
  // it.
  struct CountingSink : PcmSink {
    std::atomic<uint64_t> frames{0};
    void onPcm(uint32_t, const float*, size_t n) override { frames += n; }
  };
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
};

TEST_F(ReceiverAppTest, TheUserApprovesTheReceiverWhoseCommandsChangeTheEq) {
  delegate->applicationDidFinishLaunching();
  delegate->handleScriptMessage({{"type", "pageReady"}});
  ASSERT_TRUE(until([&] { return server->controlPort() != 0; }));

  std::shared_ptr<ReceiverStore> store = ReceiverStore::inFolder(dataDir.string());
  TvReceiver::Config c;
  c.host = "127.0.0.1";
  c.port = server->controlPort();
  c.pcmPort = server->pcmPort();
  c.session.clientId = *store->clientId();
  c.session.name = "Living Room";
  receiver = TvReceiver::create(c, store, sink, [this](const TvReceiver::Event& e) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(e);
  });
  receiver->start();

  ASSERT_TRUE(until([&] { return shell.pendingAlerts.size() == 1; }));
  const Alert& alert = shell.alerts.back();
  EXPECT_EQ(alert.messageText, "Allow \u201cLiving Room\u201d to connect?");
  ASSERT_TRUE(alert.accessory && last(Kind::pairingCode));
  EXPECT_EQ(alert.accessory->text, last(Kind::pairingCode)->text)
      << "the alert shows the code the receiver shows";
  shell.answerAlert(0);
  ASSERT_TRUE(until([&] { return last(Kind::authorized).has_value(); }));
  // An absent `build` reads as 0, so a state document without it keeps the wait going instead of
  // throwing.
  ASSERT_TRUE(until([&] {
    auto s = last(Kind::state);
    return s && s->state.value("build", 0) == 50;
  }));

  // Two waits follow the command: first the delegate's model takes the gain, then a state document
  // brings 3.5 back to the receiver.
  receiver->sendCommand({{"type", "setBand"}, {"index", 2}, {"gain", 3.5}});
  ASSERT_TRUE(until([&] { return delegate->eqModel.bands[2].gain == 3.5; }));
  ASSERT_TRUE(until([&] {
    auto s = last(Kind::state);
    return s && s->state["bands"][2]["gain"] == 3.5;
  }));
  receiver->sendCommand({{"type", "setVolume"}, {"volume", 0.5}});
  ASSERT_TRUE(until([&] {
    auto s = last(Kind::state);
    return s && s->state["volume"] == 0.5;
  }));
  EXPECT_EQ(delegate->eqModel.volume, 0.5);

  // The engine on the simulated devices feeds the processor, whose output the receiver gets.
  EXPECT_TRUE(until([&] { return sink->frames > 4800; })) << sink->frames;
  // A failure at any earlier point would still be in the list, as events are never removed.
  EXPECT_FALSE(last(Kind::failed));
}

}  // namespace
}  // namespace vornek::tv
