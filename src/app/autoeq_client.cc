#include "app/autoeq_client.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/parametric_eq.h"
#include "platform/http_client.h"
#include "platform/settings_files.h"

namespace vornek {

namespace {

// A file name for anything (an address, a result's path): 64-bit FNV-1a in hex, so no text
// from the index ever becomes part of a path on this computer.
std::string hashName(std::string_view text) {
  uint64_t h = 1469598103934665603ULL;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

std::string quoted(const std::string& text) { return "\u201c" + text + "\u201d"; }

}  // namespace

AutoEqClient::AutoEqClient(std::string base, std::optional<std::filesystem::path> cacheFolder,
                           std::chrono::milliseconds timeout)
    : base(std::move(base)), cacheFolder(std::move(cacheFolder)), timeout(timeout) {}

std::optional<std::filesystem::path> AutoEqClient::defaultCacheFolder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "vornek-eq";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".cache" / "vornek-eq";
  return std::nullopt;
}

std::optional<std::filesystem::path> AutoEqClient::cachePath(const std::string& name) const {
  // One folder per base address, so changing the preference never serves the old one's copies.
  if (!cacheFolder) return std::nullopt;
  return *cacheFolder / "autoeq" / hashName(base) / name;
}

AutoEqClient::Fetched AutoEqClient::fetch(const std::string& url, size_t maxBytes,
                                          const std::atomic<bool>* keepGoing) {
  HttpResult r = httpGet(url, {}, timeout, keepGoing, /*followRedirects=*/false);
  if (r.error) return {std::nullopt, *r.error};
  if (r.status != 200) return {std::nullopt, "HTTP " + std::to_string(r.status)};
  if (r.body.size() > maxBytes) return {std::nullopt, "larger than expected"};
  return {std::move(r.body), ""};
}

AutoEqClient::IndexLoad AutoEqClient::loadIndex(const std::atomic<bool>* keepGoing) {
  IndexLoad load;
  Fetched fetched = fetch(base + "/README.md", AutoEqIndex::kMaxTextBytes, keepGoing);
  const auto copy = cachePath("README.md");
  if (fetched.body) {
    load.index = AutoEqIndex::parse(*fetched.body, base);
    if (load.index && !load.index->results.empty()) {
      if (copy) writeFileAtomically(*copy, *fetched.body);
      return load;
    }
    // A page that lists no result (an error page served with 200, the wrong address) is no
    // index; an earlier copy serves better.
    fetched.problem = "it lists no headphones";
    load.index.reset();
  }
  if (copy) {
    if (auto text = readSmallFile(*copy, AutoEqIndex::kMaxTextBytes)) {
      load.index = AutoEqIndex::parse(*text, base);
      if (load.index) {
        load.fromCache = true;
        return load;
      }
    }
  }
  load.error = "The AutoEQ index could not be downloaded (" + fetched.problem +
               ") and there is no copy of it from an earlier search. Search again once this "
               "computer is online.";
  return load;
}

AutoEqClient::TextLoad AutoEqClient::loadEqText(const AutoEqResult& result,
                                                const std::atomic<bool>* keepGoing) {
  TextLoad load;
  std::string problem;
  // ParametricEQ first: its filters usually fit the bands as they are. GraphicEQ when a result
  // has no parametric text.
  for (const bool graphic : {false, true}) {
    Fetched fetched =
        fetch(autoEqFileUrl(base, result, graphic), ParametricEq::kMaxTextBytes, keepGoing);
    if (fetched.body) {
      if (auto copy = cachePath(hashName(result.path) + ".txt")) {
        writeFileAtomically(*copy, *fetched.body);
      }
      load.text = std::move(fetched.body);
      return load;
    }
    if (problem.empty()) problem = fetched.problem;
    if (fetched.problem != "HTTP 404") break;  // offline or refused: GraphicEQ would fail too
  }
  if (auto copy = cachePath(hashName(result.path) + ".txt")) {
    if (auto text = readSmallFile(*copy, ParametricEq::kMaxTextBytes)) {
      load.text = std::move(text);
      load.fromCache = true;
      return load;
    }
  }
  load.error = "The EQ of " + quoted(result.name) + " could not be downloaded (" + problem +
               "), and it was not imported before on this computer.";
  return load;
}

}  // namespace vornek
