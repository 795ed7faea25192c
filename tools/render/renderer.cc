#include "render/renderer.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vornek {

namespace {

using BandConfig = EQDspProcessor::BandConfig;

// 4096 frames keep a stereo block (32 KiB) in L1/L2 while making the per-block parameter copy
// negligible.
constexpr sf_count_t kBlockFrames = 4096;
// What one libsndfile call reads or writes and one hand-over between threads moves: 256 KiB of
// stereo float, so a minute of 48 kHz audio takes about 90 hand-overs.
constexpr sf_count_t kIoFrames = 8 * kBlockFrames;
constexpr int kIoBlocks = 4;

// The processor glides volume, bypass and mono toward their targets with a 15 ms time constant,
// starting from the live program's values (volume 0.72, processed, stereo). A file render must
// start at the requested settings, so silence runs through first: after 0.5 s the glides are
// within 1e-14 of their targets, and silence leaves the filter history and the limiter exactly
// at rest, so the file's first sample meets a settled chain.
constexpr double kPrimeSeconds = 0.5;

constexpr double kMinRate = 8000, kMaxRate = 384000;

// Three stages run side by side on blocks of kIoFrames: one thread reads and converts, one
// filters, and the calling thread writes. Filtering is about 60 % of the CPU time, reading with
// the conversion and writing about 10 % each (perf, ten minutes of 16-bit stereo), so it gets a
// thread of its own: with reading on the filter's thread the wall time was that of reading plus
// filtering, and every 4096-frame block cost two thread wake-ups (2,700 context switches a
// minute of audio, each a scheduling delay on a loaded machine; now about 300).
struct IoBlock {
  std::vector<float> samples;
  sf_count_t frames = 0;
};

// One stage's inbox. pop() waits for a block; it returns null once the queue is closed and
// drained, or at once after abort().
class BlockQueue {
 public:
  void push(std::unique_ptr<IoBlock> block) {
    std::lock_guard<std::mutex> lock(mutex);
    blocks.push_back(std::move(block));
    changed.notify_one();
  }
  std::unique_ptr<IoBlock> pop() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return aborted || closed || !blocks.empty(); });
    if (aborted || blocks.empty()) return nullptr;
    auto block = std::move(blocks.front());
    blocks.pop_front();
    return block;
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    changed.notify_all();
  }
  void abort() {
    std::lock_guard<std::mutex> lock(mutex);
    aborted = true;
    changed.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::unique_ptr<IoBlock>> blocks;  // guarded by mutex
  bool closed = false, aborted = false;         // guarded by mutex
};

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

// Built by appending: GCC 12 at -O3 reports a false -Wrestrict for `"\"" + text`
// (gcc.gnu.org/PR105329).
std::string inQuotes(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.append(1, '"').append(text).append(1, '"');
  return out;
}

// libsndfile's messages end with a full stop or a newline; ours are single lines without one.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

RenderResult failure(std::string text) { return {false, std::move(text), 0}; }

bool acceptedContainer(int format) {
  switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
    case SF_FORMAT_AIFF:
    case SF_FORMAT_FLAC:
      return true;
    default:
      return false;
  }
}

std::string containerName(int format) {
  SF_FORMAT_INFO info{};
  info.format = format & SF_FORMAT_TYPEMASK;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof(info)) != 0 || !info.name) {
    return "an unknown container";
  }
  return info.name;
}

// Unset bands are flat: the default frequencies at 0 dB, which the designer turns into
// identity sections, so a band file with two entries renders exactly two bands.
std::array<BandConfig, EQDspProcessor::kBandCount> bandsFor(const RenderOptions& options) {
  std::array<BandConfig, EQDspProcessor::kBandCount> bands = EQDspProcessor::defaultBands();
  for (BandConfig& band : bands) band.gain = 0;
  std::copy_n(options.bands.begin(), std::min(options.bands.size(), bands.size()), bands.begin());
  return bands;
}

// A plain WAV holds at most 4 GiB, which a stereo float file at 384 kHz outgrows after 23
// minutes; such files become RF64. libsndfile's RF64 auto-downgrade is not used: its small
// files carry a WAVE_FORMAT_EXTENSIBLE header and a JUNK chunk, while the plain IEEE-float
// header is what the widest range of players reads. An input that does not state its length
// (a FLAC stream written without its sample count reads as SF_COUNT_MAX frames) may be of any
// length, so it gets RF64 too; the size is compared without multiplying, which would overflow.
int outputContainer(RenderOptions::Container container, const SF_INFO& input) {
  if (container == RenderOptions::Container::aiff) return SF_FORMAT_AIFF;
  constexpr sf_count_t kWavDataLimit = 0xFFFFFFFFLL - 4096;  // room for the header chunks
  const sf_count_t frameBytes = input.channels * static_cast<sf_count_t>(sizeof(float));
  return input.frames > kWavDataLimit / frameBytes ? SF_FORMAT_RF64 : SF_FORMAT_WAV;
}

void configure(EQDspProcessor& dsp, const RenderOptions& options, double rate) {
  dsp.setSampleRate(rate);
  const auto bands = bandsFor(options);
  dsp.setBands(bands);
  dsp.setTiltDb(options.tiltDb);
  EQDspProcessor::MasterFiltersConfig master;
  master.hpfEnabled = options.hpfFreq.has_value();
  master.hpfFreq = options.hpfFreq.value_or(master.hpfFreq);
  master.lpfEnabled = options.lpfFreq.has_value();
  master.lpfFreq = options.lpfFreq.value_or(master.lpfFreq);
  master.slopeDb = options.slopeDb;
  dsp.setMasterFilters(master);
  dsp.setBypassed(options.bypass);
  dsp.setMono(options.mono);
  dsp.setVolume(options.volume);
}

// A file that exists only until commit() renames it into place.
class TemporaryOutput {
 public:
  // Creates "<folder>/.<name>.XXXXXX" beside `target`, so the final rename stays on one file
  // system and is atomic.
  explicit TemporaryOutput(const std::string& target) : target(target) {
    const std::filesystem::path path(target);
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::string hidden(1, '.');
    hidden.append(path.filename().string()).append(".XXXXXX");
    std::string pattern = (folder / hidden).string();
    fd = mkstemp(pattern.data());
    if (fd < 0) {
      error = "cannot create a file in " + inQuotes(folder.string()) + ": " + std::strerror(errno);
      return;
    }
    name = pattern;
    // mkstemp creates 0600; the finished file should get the usual permissions.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  ~TemporaryOutput() {
    if (fd >= 0) close(fd);
    if (!name.empty()) unlink(name.c_str());
  }
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;

  int descriptor() const { return fd; }
  const std::string& failure() const { return error; }

  // Closes the descriptor (reporting late write errors) and renames the file into place.
  bool commit(std::string& commitError) {
    const int closing = fd;
    fd = -1;
    if (close(closing) != 0) {
      commitError = "writing " + inQuotes(target) + ": " + std::strerror(errno);
      return false;
    }
    if (std::rename(name.c_str(), target.c_str()) != 0) {
      commitError = "cannot write " + inQuotes(target) + ": " + std::strerror(errno);
      return false;
    }
    name.clear();
    return true;
  }

 private:
  std::string target;
  std::string name;
  std::string error;
  int fd = -1;
};

}  // namespace

RenderResult renderFile(const RenderOptions& options, const volatile std::sig_atomic_t* cancel) {
  const std::string input = inQuotes(options.inputPath);
  std::error_code ec;
  if (!std::filesystem::exists(options.inputPath, ec)) {
    return failure("input " + input + " does not exist");
  }
  SF_INFO inInfo{};
  SndfilePtr in(sf_open(options.inputPath.c_str(), SFM_READ, &inInfo));
  if (!in) return failure("input " + input + ": " + trimmed(sf_strerror(nullptr)));
  if (!acceptedContainer(inInfo.format)) {
    return failure("input " + input + " is " + containerName(inInfo.format) +
                   "; WAV, FLAC and AIFF are read");
  }
  if (inInfo.channels != 1 && inInfo.channels != 2) {
    return failure("input " + input + " has " + std::to_string(inInfo.channels) +
                   " channels; mono and stereo are read");
  }
  if (inInfo.samplerate < kMinRate || inInfo.samplerate > kMaxRate) {
    return failure("input " + input + " runs at " + std::to_string(inInfo.samplerate) +
                   " Hz; 8000 to 384000 Hz are read");
  }
  const bool stereo = inInfo.channels == 2;
  const double rate = inInfo.samplerate;

  EQDspProcessor dsp;
  configure(dsp, options, rate);

  std::vector<float> buffer(kBlockFrames * 2, 0.0f);
  std::vector<float> discard(kBlockFrames);  // the right output of a mono file
  for (auto left = static_cast<sf_count_t>(std::ceil(kPrimeSeconds * rate)); left > 0;) {
    const sf_count_t n = std::min(left, kBlockFrames);
    dsp.process(buffer.data(), buffer.data() + 1, 2, discard.data(), discard.data(), 1,
                static_cast<size_t>(n));
    left -= n;
  }

  TemporaryOutput temporary(options.outputPath);
  if (temporary.descriptor() < 0) return failure(temporary.failure());

  SF_INFO outInfo{};
  outInfo.samplerate = inInfo.samplerate;
  outInfo.channels = inInfo.channels;
  outInfo.format = outputContainer(options.container, inInfo) | SF_FORMAT_FLOAT;
  // libsndfile does not close the descriptor (SF_FALSE): TemporaryOutput owns it.
  SndfilePtr out(sf_open_fd(temporary.descriptor(), SFM_WRITE, &outInfo, SF_FALSE));
  if (!out) {
    return failure("output " + inQuotes(options.outputPath) + ": " + trimmed(sf_strerror(nullptr)));
  }

  BlockQueue unused, read, filtered;
  for (int i = 0; i < kIoBlocks; ++i) {
    auto block = std::make_unique<IoBlock>();
    block->samples.resize(static_cast<size_t>(kIoFrames) * 2);
    unused.push(std::move(block));
  }
  bool readFailed = false;
  std::thread reader([&] {
    // Stops early when the writer gives up or a signal arrives.
    while (!(cancel && *cancel)) {
      auto block = unused.pop();
      if (!block) break;
      const sf_count_t n = sf_readf_float(in.get(), block->samples.data(), kIoFrames);
      if (n <= 0) {
        readFailed = sf_error(in.get()) != SF_ERR_NO_ERROR;
        break;
      }
      block->frames = n;
      read.push(std::move(block));
    }
    read.close();
  });
  std::thread filter([&] {
    while (auto block = read.pop()) {
      // Interleaved in place: the processor reads each frame before writing it. Passes of
      // kBlockFrames, the size of `discard`, which takes a mono file's right output.
      for (sf_count_t at = 0; at < block->frames; at += kBlockFrames) {
        float* data = block->samples.data() + at * inInfo.channels;
        const auto n = static_cast<size_t>(std::min(kBlockFrames, block->frames - at));
        if (stereo) {
          dsp.process(data, data + 1, 2, data, data + 1, 2, n);
        } else {
          dsp.process(data, data, 1, data, discard.data(), 1, n);
        }
      }
      filtered.push(std::move(block));
    }
    filtered.close();
  });

  uint64_t frames = 0;
  std::string writeError;
  while (auto block = filtered.pop()) {
    if (sf_writef_float(out.get(), block->samples.data(), block->frames) != block->frames) {
      writeError =
          "writing " + inQuotes(options.outputPath) + ": " + trimmed(sf_strerror(out.get()));
      break;
    }
    frames += static_cast<uint64_t>(block->frames);
    unused.push(std::move(block));
  }
  for (BlockQueue* queue : {&unused, &read, &filtered}) queue->abort();
  reader.join();
  filter.join();
  if (!writeError.empty()) return failure(writeError);
  // A signal during the last read ends the loop like the end of the file would.
  if (cancel && *cancel) return failure("interrupted; no output written");
  if (readFailed) {
    return failure("reading " + input + ": " + trimmed(sf_strerror(in.get())));
  }
  // The header is completed on close; a failure there means the file is not usable.
  if (sf_close(out.release()) != 0) {
    return failure("writing " + inQuotes(options.outputPath) + ": " +
                   trimmed(sf_strerror(nullptr)));
  }
  std::string commitError;
  if (!temporary.commit(commitError)) return failure(commitError);
  return {true, "", frames};
}

}  // namespace vornek
