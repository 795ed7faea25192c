// The receiver against the real server on loopback: pairing with the user's approval, the
// mutual proof, the state document, the PCM stream from a running processor, and a command
// that changes the EQ. Also the vornek-tv program itself, run as a user would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "companion/hex.h"
#include "companion/tv_companion_server.h"
#include "dsp/eq_dsp_processor.h"
#include "platform/credential_store.h"
#include "platform/user_defaults.h"
#include "receiver_store.h"
#include "testing/temp_folder.h"
#include "tv_receiver.h"

namespace vornek::tv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Kind = TvReceiver::Event::Kind;

// What the receiver's audio would be played from: counts frames and keeps the loudest sample.
struct CountingSink : PcmSink {
  std::atomic<uint64_t> frames{0};
  std::atomic<uint32_t> rate{0};
  std::atomic<float> peak{0};
  void onPcm(uint32_t r, const float* data, size_t n) override {
    rate = r;
    float p = peak;
    for (size_t i = 0; i < 2 * n; ++i) p = std::max(p, std::fabs(data[i]));
    peak = p;
    frames += n;
  }
};

// Plays a 440 Hz tone through the processor in 10 ms blocks, as the audio route would.
class ToneFeeder {
 public:
  explicit ToneFeeder(std::shared_ptr<EQDspProcessor> dsp)
      : thread([this, dsp] {
          std::vector<float> block(2 * 480);
          uint64_t frame = 0;
          while (!stop) {
            for (size_t i = 0; i < 480; ++i, ++frame) {
              block[2 * i] = block[2 * i + 1] =
                  0.5f * float(std::sin(2 * M_PI * 440 * double(frame) / 48000));
            }
            dsp->process(block.data(), block.data() + 1, 2, block.data(), block.data() + 1, 2, 480);
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~ToneFeeder() {
    stop = true;
    thread.join();
  }

 private:
  std::atomic<bool> stop{false};
  std::thread thread;
};

// A started server with the shell's part played by the test: it approves pairing requests
// (recording the code the alert would show), applies band commands to the processor and
// republishes the state.
struct Fixture {
  PumpableMainLoop loop;
  std::shared_ptr<UserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
  std::shared_ptr<CredentialStore> credentials = std::make_shared<InMemoryCredentialStore>();
  std::shared_ptr<EQDspProcessor> dsp = std::make_shared<EQDspProcessor>();
  std::shared_ptr<TVCompanionServer> server;
  std::vector<std::string> codesShown;
  std::vector<std::string> commandTypes;
  bool approve = true;
  const testkit::TempFolder data{"tv-e2e"};
  const std::filesystem::path dataDir = data.path;

  explicit Fixture(TVCompanionServer::Options options = {}) {
    options.advertise = options.advertise && !options.hostName.empty();
    server = TVCompanionServer::create(loop, defaults, credentials, options);
    server->setOnPairRequest([this](const std::string&, const std::string& code,
                                    TVCompanionServer::PairDecision decide) {
      codesShown.push_back(code);
      decide(approve);
    });
    server->setOnRemoteCommand([this](const TVCompanionServer::RemoteCommand& c) {
      commandTypes.push_back(c.type);
      if (c.type == "setBand" && c.payload.value("index", json()).is_number() &&
          c.payload.value("gain", json()).is_number()) {
        auto p = dsp->parameters();
        const int i = c.payload["index"].get<int>();
        if (i >= 0 && i < EQDspProcessor::kBandCount) {
          p.bands[i].gain = std::clamp(c.payload["gain"].get<double>(), -12.0, 12.0);
          dsp->setBands(p.bands);
          publish();
        }
      }
    });
    server->attachDsp(dsp);
    server->start();
    EXPECT_TRUE(loop.runUntil([&] { return server->controlPort() && server->pcmPort(); }));
    publish();
  }
  ~Fixture() { TVCompanionServer::release(server); }

  void publish() {
    json bands = json::array();
    for (const auto& b : dsp->parameters().bands) {
      bands.push_back(
          {{"frequency", b.frequency}, {"gain", b.gain}, {"q", b.q}, {"type", "peaking"}});
    }
    server->pushState(
        {{"hostName", "E2E"}, {"volume", dsp->parameters().targetVolume}, {"bands", bands}});
  }

  struct Run {
    ~Run() { receiver.reset(); }  // before the event list its handler writes to
    std::shared_ptr<TvReceiver> receiver;
    std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
    std::mutex lock;
    std::vector<TvReceiver::Event> events;
    bool has(Kind k) {
      std::lock_guard<std::mutex> g(lock);
      for (auto& e : events) {
        if (e.kind == k) return true;
      }
      return false;
    }
    std::optional<TvReceiver::Event> last(Kind k) {
      std::lock_guard<std::mutex> g(lock);
      for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->kind == k) return *it;
      }
      return std::nullopt;
    }
  };

  std::unique_ptr<Run> connect(bool audio, const std::string& folder = "") {
    auto run = std::make_unique<Run>();
    auto store = std::shared_ptr<ReceiverStore>(
        ReceiverStore::inFolder(folder.empty() ? dataDir.string() : folder));
    TvReceiver::Config c;
    c.host = "127.0.0.1";
    c.port = server->controlPort();
    c.pcmPort = audio ? server->pcmPort() : 0;
    c.session.clientId = *store->clientId();
    c.session.name = "E2E Receiver";
    Run* r = run.get();
    run->receiver = TvReceiver::create(c, store, run->sink, [r](const TvReceiver::Event& e) {
      std::lock_guard<std::mutex> g(r->lock);
      r->events.push_back(e);
    });
    run->receiver->start();
    return run;
  }
};

TEST(TvReceiverEndToEndTest, PairsAuthenticatesStreamsAndChangesTheEq) {
  Fixture f;
  ToneFeeder tone(f.dsp);
  auto run = f.connect(/*audio=*/true);
  ASSERT_TRUE(f.loop.runUntil([&] { return run->has(Kind::authorized); }, 10s));
  auto code = run->last(Kind::pairingCode);
  ASSERT_TRUE(code);
  ASSERT_EQ(f.codesShown.size(), 1u);
  EXPECT_EQ(f.codesShown[0], code->text) << "the alert shows the code the receiver shows";
  EXPECT_TRUE(run->has(Kind::paired));
  EXPECT_EQ(run->last(Kind::authorized)->text, f.server->macId());

  // The state pushed before the TV came is its first state.
  ASSERT_TRUE(f.loop.runUntil([&] { return run->has(Kind::state); }));
  EXPECT_EQ(run->last(Kind::state)->state["hostName"], "E2E");

  // Audio: the tone arrives, at the processor's rate, at the processor's output level.
  ASSERT_TRUE(f.loop.runUntil([&] { return run->sink->frames > 48000 / 2; }, 10s));
  EXPECT_EQ(run->sink->rate.load(), 48000u);
  EXPECT_GT(run->sink->peak.load(), 0.1f);

  // A command from the receiver changes the EQ and comes back in the state.
  run->receiver->sendCommand({{"type", "setBand"}, {"index", 2}, {"gain", 3.5}});
  ASSERT_TRUE(f.loop.runUntil([&] {
    auto s = run->last(Kind::state);
    return s && s->state["bands"][2]["gain"] == 3.5;
  }));
  EXPECT_EQ(f.dsp->parameters().bands[2].gain, 3.5);
  EXPECT_EQ(f.commandTypes, (std::vector<std::string>{"setBand"}));

  // The token is kept only in a file the user alone can read.
  struct stat st;
  ASSERT_EQ(::stat((f.dataDir / "pairing.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(run->has(Kind::failed));
  run->receiver->stop();

  // The next run proves the stored token, without asking the user again.
  auto again = f.connect(/*audio=*/false);
  ASSERT_TRUE(f.loop.runUntil([&] { return again->has(Kind::authorized); }));
  EXPECT_FALSE(again->has(Kind::pairingCode));
  EXPECT_EQ(f.codesShown.size(), 1u);
  again->receiver->stop();

  // Once the computer forgets its TVs, the token fails, and the receiver says so.
  f.server->forgetPairedTVs();
  auto refused = f.connect(/*audio=*/false);
  ASSERT_TRUE(f.loop.runUntil([&] { return refused->has(Kind::failed); }));
  EXPECT_EQ(refused->last(Kind::failed)->failure, TvReceiver::Failure::authentication);
}

TEST(TvReceiverEndToEndTest, ADeniedPairingIsReportedAsSuch) {
  Fixture f;
  f.approve = false;
  auto run = f.connect(/*audio=*/false);
  ASSERT_TRUE(f.loop.runUntil([&] { return run->has(Kind::failed); }, 10s));
  EXPECT_EQ(run->last(Kind::failed)->failure, TvReceiver::Failure::pairing);
  auto store = ReceiverStore::inFolder(f.dataDir.string());
  EXPECT_EQ(store->tokenCount(), 0u);
}

TEST(TvReceiverEndToEndTest, AThirdReceiverGetsTheStreamWhenOneLeaves) {
  Fixture f;
  ToneFeeder tone(f.dsp);
  std::vector<std::unique_ptr<Fixture::Run>> runs;
  for (int i = 0; i < 3; ++i) {
    // Three boxes, each with its own pairing; pairing requests are taken one at a time.
    runs.push_back(f.connect(/*audio=*/true, (f.dataDir / std::to_string(i)).string()));
    ASSERT_TRUE(f.loop.runUntil([&] { return runs.back()->has(Kind::authorized); }, 10s));
    if (i < 2) {
      ASSERT_TRUE(f.loop.runUntil([&] { return runs.back()->sink->frames > 0; }, 10s));
    }
  }
  ASSERT_TRUE(f.loop.runUntil([&] { return runs[2]->has(Kind::pcmStopped); }, 10s))
      << "the computer streams to two receivers at most";
  EXPECT_EQ(runs[2]->sink->frames.load(), 0u);
  runs[0]->receiver->stop();
  EXPECT_TRUE(f.loop.runUntil([&] { return runs[2]->sink->frames > 0; }, 10s))
      << "the third receiver tries again and gets the freed stream";
}

// Runs the program, pumping the server's main loop meanwhile; its standard output and status.
std::pair<std::string, int> runProgram(Fixture& f, const std::string& args) {
  const char* bin = std::getenv("VORNEK_TV_BIN");
  std::string out;
  int status = -1;
  std::atomic<bool> done{false};
  std::thread child([&] {
    FILE* p = ::popen((std::string(bin) + " " + args + " 2>/dev/null").c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    status = ::pclose(p);
    done = true;
  });
  f.loop.runUntil([&] { return done.load(); }, 30s);
  child.join();
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(TvReceiverEndToEndTest, TheProgramPairsShowsTheStateAndSendsCommands) {
  if (!std::getenv("VORNEK_TV_BIN")) GTEST_SKIP() << "VORNEK_TV_BIN not set";
  Fixture f;
  const std::string where = "--host 127.0.0.1 --port " + std::to_string(f.server->controlPort()) +
                            " --data-dir " + f.dataDir.string();

  auto [statusBefore, rc0] = runProgram(f, "status " + where);
  EXPECT_EQ(rc0, 5) << "status never pairs: not paired is an authentication failure";

  auto [paired, rc1] = runProgram(f, "pair --json " + where);
  EXPECT_EQ(rc1, 0) << paired;
  ASSERT_EQ(f.codesShown.size(), 1u);
  EXPECT_NE(paired.find("{\"code\":\"" + f.codesShown[0] + "\""), std::string::npos) << paired;

  auto [changed, rc2] = runProgram(f, "set-band 2 -4.5 --json " + where);
  EXPECT_EQ(rc2, 0) << changed;
  EXPECT_EQ(f.dsp->parameters().bands[2].gain, -4.5);
  // The last line is the state that shows the change.
  auto lastLine = changed.substr(changed.rfind('\n', changed.size() - 2) + 1);
  EXPECT_EQ(json::parse(lastLine)["bands"][2]["gain"], -4.5) << changed;

  auto [status, rc3] = runProgram(f, "status " + where);
  EXPECT_EQ(rc3, 0);
  EXPECT_NE(status.find("E2E"), std::string::npos) << status;

  // The token is in the pairing file and nowhere in what the program printed.
  std::ifstream file(f.dataDir / "pairing.json");
  std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto tokens = json::parse(json::parse(stored)["tokens"].get<std::string>());
  const std::string token = tokens[f.server->macId()];
  ASSERT_EQ(token.size(), 64u);
  for (const auto& text : {paired, changed, status}) {
    EXPECT_EQ(text.find(token), std::string::npos);
  }

  f.approve = false;
  auto [denied, rc4] = runProgram(f, "pair " + where);
  EXPECT_EQ(rc4, 4) << denied;
}

}  // namespace
}  // namespace vornek::tv
