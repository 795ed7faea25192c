#include "platform/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <mutex>

namespace vornek {

namespace {

void ensureGlobalInit() {
  // curl_global_init is not thread-safe on older libcurl; once per process is enough.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  // A version document is a few hundred bytes; refuse to buffer a runaway response.
  constexpr size_t kMaxBody = 4 * 1024 * 1024;
  if (body->size() + size * count > kMaxBody) return 0;
  body->append(data, size * count);
  return size * count;
}

int checkKeepGoing(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* keepGoing = static_cast<const std::atomic<bool>*>(user);
  return keepGoing->load() ? 0 : 1;
}

}  // namespace

HttpResult httpGet(const std::string& url,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   std::chrono::milliseconds timeout, const std::atomic<bool>* keepGoing,
                   bool followRedirects) {
  ensureGlobalInit();
  HttpResult result;
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.error = "The HTTP client could not be created.";
    return result;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // worker threads must not get SIGALRM
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  if (keepGoing) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkKeepGoing);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(keepGoing));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    result.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    result.body.clear();
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  // OpenSSL keeps an error queue (and more) for each thread that used it. The callers' queue
  // threads can end after OpenSSL's exit clean-up, which then never frees it (LeakSanitizer);
  // a request is long beside setting it up again, so it is released here.
  OPENSSL_thread_stop();
  return result;
}

}  // namespace vornek
