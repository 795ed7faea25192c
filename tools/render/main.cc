// vornek-eq-render: renders an audio file through the EQ offline. See --help.

#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include "render/render_options.h"
#include "render/renderer.h"

namespace {

volatile std::sig_atomic_t interrupted = 0;

void onSignal(int) { interrupted = 1; }

int fail(const std::string& text, int status) {
  std::fprintf(stderr, "vornek-eq-render: %s\n", text.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  vornek::RenderOptionsResult parsed = vornek::parseRenderArgs(args);
  if (!parsed.options) return fail(parsed.error, 2);
  vornek::RenderOptions& options = *parsed.options;
  if (options.help) {
    std::fputs(vornek::renderUsage().data(), stdout);
    return 0;
  }
  if (!options.bandsPath.empty()) {
    vornek::BandsResult bands = vornek::readBandsFile(options.bandsPath);
    if (!bands.bands) return fail(bands.error, 2);
    options.bands = std::move(*bands.bands);
  }
  if (!options.eqFilePath.empty()) {
    vornek::EqFileResult eq = vornek::readEqFile(options.eqFilePath);
    if (!eq.eq) return fail(eq.error, 2);
    if (options.printBands) {
      std::printf("%s\n", vornek::eqImportJson(*eq.eq).c_str());
      return 0;
    }
    options.bands.assign(eq.eq->bands.begin(), eq.eq->bands.end());
    if (!options.volumeGiven) options.volume = eq.eq->volume();
  }

  // Ctrl-C or a kill stops the render at the next block, so the temporary file is removed
  // instead of being left behind by the default action.
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;  // a read in progress resumes; the flag is seen at the block end
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);

  const vornek::RenderResult result = vornek::renderFile(options, &interrupted);
  if (!result.ok) return fail(result.error, interrupted ? 130 : 1);
  return 0;
}
