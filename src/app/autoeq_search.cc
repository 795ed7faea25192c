/*
 * Runs searches and fetches as jobs on one queue and posts each answer back to the main loop. Both
 * kinds of job share the worker state, so a fetch can only pick from an index that an earlier
 * search loaded. Jobs co-own that state and the alive flag, which lets them outlive the object
 * that queued them.
 */
#include "app/autoeq_search.h"

namespace vornek {

namespace {

// Offline, every pause in typing is a search: without a pause between attempts each would wait
// for the network to fail again before answering from the copy.
constexpr auto kRetryAfter = std::chrono::minutes(1);

}  // namespace

struct AutoEqSearch::Worker {
  std::optional<AutoEqClient> client;
  std::optional<AutoEqIndex> index;
  bool indexFromCache = false;
  std::optional<std::chrono::steady_clock::time_point> lastAttempt;
};

AutoEqSearch::AutoEqSearch(MainLoop& mainLoop, std::optional<std::string> base,
                           std::optional<std::filesystem::path> cacheFolder)
    : mainLoop(mainLoop),
      alive(std::make_shared<std::atomic<bool>>(true)),
      worker(std::make_shared<Worker>()) {
  if (base) worker->client.emplace(std::move(*base), std::move(cacheFolder));
}

// The flag goes down before the members are destroyed, so a load that was handed it can already
// see false.
AutoEqSearch::~AutoEqSearch() { alive->store(false); }

void AutoEqSearch::search(std::string query, std::function<void(Found)> done) {
  queue.post([worker = worker, alive = alive, loop = &mainLoop, query = std::move(query),
              done = std::move(done)]() mutable {
    Found found;
    if (!worker->client) {
      found.message = std::string("The AutoEQ address in the preferences (") +
                      AutoEqClient::kBaseKey + ") is not an http or https address.";
    } else {
      const auto now = std::chrono::steady_clock::now();
      // With a cached index last tried 20 seconds ago this is false and the copy answers; from 60
      // seconds on it is true.
      const bool mayRetry = !worker->lastAttempt || now - *worker->lastAttempt >= kRetryAfter;
      // With no index at all the pause is ignored, and one that came from the network is not
      // loaded again.
      if (!worker->index || (worker->indexFromCache && mayRetry)) {
        // Set before loading, so failed attempts count as well.
        worker->lastAttempt = now;
        AutoEqClient::IndexLoad load = worker->client->loadIndex(alive.get());
        if (load.index) {
          worker->index = std::move(load.index);
          worker->indexFromCache = load.fromCache;
        } else if (!worker->index) {
          found.message = load.error;
        }
      }
      if (worker->index) {
        found.ok = true;
        found.results = worker->index->search(query, kMaxShown);
        if (found.results.empty()) {
          found.message = "No headphone in the AutoEQ index matches \u201c" + query + "\u201d.";
        } else if (worker->indexFromCache) {
          found.message =
              "Offline: these come from the copy of the AutoEQ index kept from an "
              "earlier search.";
        }
      }
    }
    // Checked before the raw loop pointer is used. The second check runs on the main thread, where
    // destruction also happens, so the flag cannot change between it and the callback.
    if (!alive->load()) return;
    loop->post([alive, found = std::move(found), done = std::move(done)]() mutable {
      if (alive->load()) done(std::move(found));
    });
  });
}

void AutoEqSearch::fetch(std::string path, std::function<void(Picked)> done) {
  queue.post([worker = worker, alive = alive, loop = &mainLoop, path = std::move(path),
              done = std::move(done)]() mutable {
    Picked picked;
    const AutoEqResult* chosen = nullptr;
    if (worker->index) {
      for (const AutoEqResult& r : worker->index->results) {
        // The pointer into the index stays valid because only jobs on this queue replace the
        // index.
        if (r.path == path) {
          chosen = &r;
          break;
        }
      }
    }
    if (!chosen || !worker->client) {
      picked.message = "That headphone is not in the AutoEQ index; search again.";
    } else {
      AutoEqClient::TextLoad load = worker->client->loadEqText(*chosen, alive.get());
      picked.text = std::move(load.text);
      picked.message = std::move(load.error);
    }
    if (!alive->load()) return;
    loop->post([alive, picked = std::move(picked), done = std::move(done)]() mutable {
      if (alive->load()) done(std::move(picked));
    });
  });
}

}  // namespace vornek
