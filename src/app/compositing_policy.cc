/*
 * Decides how the page is composited from a setting and the name of the OpenGL renderer.
 * chooseCompositing() lets a recognised setting win, even when no renderer was found, then asks
 * isSoftwareRenderer() about the name; each outcome carries a reason for the log.
 */
#include "app/compositing_policy.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace vornek {

bool isSoftwareRenderer(std::string_view renderer) {
  std::string lower(renderer);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Mesa's rasterisers on the processor: "llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe",
  // "Software Rasterizer" (swrast, classic and DRI), and the Vulkan-based "zink (lavapipe)".
  static constexpr std::array<std::string_view, 5> kSoftware = {
      "llvmpipe", "softpipe", "software rasterizer", "swrast", "lavapipe"};
  // Searched as a substring, because version details can surround the name. An empty renderer
  // string matches nothing and so counts as hardware.
  return std::any_of(kSoftware.begin(), kSoftware.end(),
                     [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

CompositingChoice chooseCompositing(std::string_view override,
                                    const std::optional<std::string>& renderer) {
  // Compared exactly, case included: "Never" matches none of these and falls through to the
  // renderer.
  if (override == "never") return {Compositing::off, "compositing off (asked for)"};
  if (override == "always") return {Compositing::always, "compositing always (asked for)"};
  if (override == "on-demand") return {Compositing::onDemand, "compositing on demand (asked for)"};
  if (override == "webkit") return {Compositing::webkitDefault, "WebKit's default (asked for)"};
  // Has to come before the renderer is dereferenced.
  if (!renderer) return {Compositing::off, "no OpenGL renderer found: compositing off"};
  if (isSoftwareRenderer(*renderer)) {
    return {Compositing::off, "OpenGL renderer \"" + *renderer + "\" is software: compositing off"};
  }
  return {Compositing::webkitDefault,
          "OpenGL renderer \"" + *renderer + "\" is hardware: WebKit's default"};
}

}  // namespace vornek
