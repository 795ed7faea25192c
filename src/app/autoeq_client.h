#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/autoeq_index.h"

namespace vornek {

// Downloads the AutoEQ results index and a result's EQ text over HTTP(S), keeping a copy of
// each under a cache folder so both work offline once fetched. Every address it requests is
// built from the base and an index path checked by AutoEqIndex, and redirects are not followed,
// so no request leaves the base address.
//
// Blocking: call from a worker queue, never the main thread. One instance per thread.
class AutoEqClient {
 public:
  // The preference that overrides the base address, and its default: AutoEQ's results folder.
  static constexpr const char* kBaseKey = "vornek.autoeq.base";
  static constexpr const char* kDefaultBase =
      "https://raw.githubusercontent.com/jaakkopasanen/AutoEq/master/results";

  // `base` as autoEqBase() accepts it; `cacheFolder` is "$XDG_CACHE_HOME/vornek-eq" in the
  // program, nothing to keep no copies.
  AutoEqClient(std::string base, std::optional<std::filesystem::path> cacheFolder,
               std::chrono::milliseconds timeout = std::chrono::seconds(15));

  struct IndexLoad {
    std::optional<AutoEqIndex> index;
    bool fromCache = false;  // the download failed and the copy of an earlier one was read
    std::string error;       // a sentence for the page when there is no index
  };
  // The index fresh from the network, else the cached copy.
  IndexLoad loadIndex(const std::atomic<bool>* keepGoing = nullptr);

  struct TextLoad {
    std::optional<std::string> text;  // a ParametricEQ text, else the GraphicEQ one
    bool fromCache = false;
    std::string error;
  };
  TextLoad loadEqText(const AutoEqResult& result, const std::atomic<bool>* keepGoing = nullptr);

  // $XDG_CACHE_HOME/vornek-eq, with $HOME/.cache when XDG_CACHE_HOME is unset or relative.
  static std::optional<std::filesystem::path> defaultCacheFolder();

 private:
  struct Fetched {
    std::optional<std::string> body;
    std::string problem;  // why there is no body: "HTTP 404", a transport error
  };
  Fetched fetch(const std::string& url, size_t maxBytes, const std::atomic<bool>* keepGoing);
  std::optional<std::filesystem::path> cachePath(const std::string& name) const;

  const std::string base;
  const std::optional<std::filesystem::path> cacheFolder;
  const std::chrono::milliseconds timeout;
};

}  // namespace vornek
