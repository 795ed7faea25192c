#pragma once

#include <csignal>
#include <cstdint>
#include <string>

#include "render/render_options.h"

namespace vornek {

struct RenderResult {
  bool ok = false;
  std::string error;  // one line, set when !ok
  uint64_t frames = 0;
};

// Renders options.inputPath into options.outputPath through one EQDspProcessor configured from
// the options (bands already loaded). The output is written to a temporary file in the output's
// folder and renamed over options.outputPath only when complete; on any failure the temporary
// file is removed, so no partial output ever exists. `cancel`, typically set by a signal
// handler, is checked once per block.
RenderResult renderFile(const RenderOptions& options,
                        const volatile std::sig_atomic_t* cancel = nullptr);

}  // namespace vornek
