#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornek {

// A blocking HTTP GET through libcurl, for callers that already run on a worker queue.
// Redirects are followed only to http and https, and no cache is involved anywhere.
//
// Thread safety: any thread; each call uses its own handle.
struct HttpResult {
  std::optional<std::string> error;  // transport failure, as a readable sentence
  long status = 0;                   // HTTP status when a response arrived
  std::string body;
};

// `keepGoing`, when given, is polled during the transfer; once it reads false the transfer is
// abandoned (reported as an error), so an owner can be destroyed without waiting for a timeout.
// Without `followRedirects` a redirect is answered as it is (its 3xx status), for callers that
// must not be led to another address.
HttpResult httpGet(const std::string& url,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   std::chrono::milliseconds timeout, const std::atomic<bool>* keepGoing = nullptr,
                   bool followRedirects = true);

}  // namespace vornek
