#include "app/url_policy.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <string>

namespace vornek {

namespace {

// Whether libcurl parses the URL and finds a non-empty host in it. A scan for the text between
// "//" and the next "/" passes "http://@/", "http://:80/" and "http://[/", which name no host.
bool hasHost(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return false;
  if (curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return false;
  }
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return false;
  const bool named = host[0] != '\0';
  curl_free(host);
  return named;
}

}  // namespace

std::optional<std::string> urlScheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok || c >= 0x80) return std::nullopt;
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  return scheme;
}

bool mayOpenExternally(std::string_view url, bool allowMailto) {
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  auto scheme = urlScheme(url);
  if (!scheme) return false;
  std::string_view rest = url.substr(scheme->size() + 1);
  if (*scheme == "http" || *scheme == "https") {
    // libcurl also takes "http:host", "http:/host" and "http:///host", reading past missing or
    // extra slashes; the address must be written out plainly.
    if (rest.substr(0, 2) != "//" || rest.substr(2, 1) == "/") return false;
    return hasHost(url);
  }
  return allowMailto && *scheme == "mailto" && !rest.empty();
}

NavigationDecision decideNavigation(std::optional<std::string_view> url, bool targetsTopLevel) {
  if (!url) return {};
  auto scheme = urlScheme(*url);
  if (!scheme) return {};
  if (*scheme == "vornek-eq" || *scheme == "about") return {true, false};
  if (*scheme == "https" || *scheme == "http" || *scheme == "mailto") {
    return {false, targetsTopLevel && mayOpenExternally(*url, /*allowMailto=*/true)};
  }
  return {};
}

std::string percentEncodeSegment(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) && u < 0x80) {
      out.push_back(c);
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

}  // namespace vornek
