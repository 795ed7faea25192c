#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornek {

// Whether the page is drawn with WebKit's accelerated compositing, chosen by the OpenGL renderer
// the display actually offers.
//
// Accelerated compositing draws the page's layers through OpenGL at every animation frame. With
// a hardware renderer that is what the GPU is for; with Mesa's software rasterisers (llvmpipe,
// softpipe, swrast: Xvfb, virtual machines, remote desktops, no GPU driver) it is the processor
// compositing the whole view, and drawing only the damaged rectangles without compositing costs
// far less (bench/page_cost.sh, meters moving, 1440x900 on Xvfb: WebKit's default 7 % program +
// 79 % web process of a core, without compositing 20 % + 42-52 %).
enum class Compositing {
  off,            // WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
  webkitDefault,  // leave the setting alone
  always,         // WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
  onDemand,       // WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND
};

struct CompositingChoice {
  Compositing mode = Compositing::off;
  std::string reason;  // one line for the log: what was found and why this mode
};

// A GL_RENDERER string of a software rasteriser.
bool isSoftwareRenderer(std::string_view renderer);

// `override`: VORNEK_EQ_WEBKIT_ACCELERATION ("never", "always", "on-demand", "webkit"; empty or
// anything else: choose by the renderer). `renderer`: the display's GL_RENDERER, or nothing
// when no OpenGL context could be made (then software is assumed: compositing off works
// everywhere).
CompositingChoice chooseCompositing(std::string_view override,
                                    const std::optional<std::string>& renderer);

}  // namespace vornek
