#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/autoeq_client.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"

namespace vornek {

// The page's AutoEQ search: finds headphones by name in the results index and fetches the text
// of the one picked, on a worker queue, answering on the main loop. The index is downloaded
// once and kept; a search after an offline one tries the network again, a search served from the
// cached copy only once a minute has passed.
//
// Threading: construct, call and destroy on the main thread. Answers are dropped once the
// search is destroyed, and a transfer in flight is abandoned.
class AutoEqSearch {
 public:
  struct Found {
    bool ok = false;
    std::string message;  // for the page: offline, nothing found, or why nothing was searched
    std::vector<AutoEqResult> results;
  };
  struct Picked {
    std::optional<std::string> text;
    std::string message;  // why there is no text
  };

  static constexpr size_t kMaxShown = 50;

  // `base` as autoEqBase() returned it; nothing when the preference held no usable address,
  // in which case every search answers with that.
  AutoEqSearch(MainLoop& mainLoop, std::optional<std::string> base,
               std::optional<std::filesystem::path> cacheFolder);
  ~AutoEqSearch();

  void search(std::string query, std::function<void(Found)> done);
  // `path` must be that of a result in the index the last search read: the page names its pick
  // by path, and nothing else is fetched.
  void fetch(std::string path, std::function<void(Picked)> done);

 private:
  struct Worker;
  MainLoop& mainLoop;
  std::shared_ptr<std::atomic<bool>> alive;
  std::shared_ptr<Worker> worker;  // used on `queue` only
  SerialQueue queue{"com.zentrolabs.eq.autoeq"};
};

}  // namespace vornek
