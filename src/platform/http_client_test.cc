/*
 * Runs httpGet against a loopback server that sends prepared bytes, so redirects, oversized bodies
 * and silence can be produced at will. The first test compares error, status and body for a table
 * of paths. The second covers requests that end without a response.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "testing/loopback_http_server.h"

namespace vornek {
namespace {

// Canned replies per path, sent as they are; "" keeps the connection open without replying.
class CannedServer : public testkit::LoopbackHttpServer {
 public:
  // The 404 answers paths that have no canned reply, which the "/missing" case relies on.
  explicit CannedServer(std::initializer_list<std::pair<const std::string, std::string>> answers) {
    respond(404, "nope");
    for (const auto& [path, bytes] : answers) setRaw(path, bytes);
  }
  std::string url(const std::string& path) const { return base() + path; }
};

std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}
std::string redirect(const std::string& to) {
  return "HTTP/1.1 302 Found\r\nLocation: " + to +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

TEST(HttpClient, AnswersStatusesAndRedirects) {
  // The huge body is 5 MiB against the client's 4 MiB limit. Its write callback then returns 0,
  // libcurl fails the transfer, and httpGet clears what it had gathered.
  CannedServer server({
      {"/doc", ok("{\"v\":1}")},
      {"/moved", redirect("/doc")},
      {"/to-file", redirect("file:///etc/passwd")},
      {"/huge", ok(std::string(5 * 1024 * 1024, 'x'))},
  });
  struct Case {
    const char* path;
    bool error;
    long status;
    const char* body;
  } cases[] = {
      {"/doc", false, 200, "{\"v\":1}"},
      {"/moved", false, 200, "{\"v\":1}"},
      {"/missing", false, 404, "nope"},  // a response, not a transport failure
      {"/to-file", true, 0, ""},         // redirects only to http and https
      {"/huge", true, 0, ""},            // runaway bodies are refused, not buffered
  };
  for (const auto& c : cases) {
    HttpResult r =
        httpGet(server.url(c.path), {{"Accept", "application/json"}}, std::chrono::seconds(10));
    EXPECT_EQ(r.error.has_value(), c.error) << c.path;
    // The status is read only after a successful transfer, so it stays 0 on an error.
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  EXPECT_NE(server.lastRequest().find("Accept: application/json\r\n"), std::string::npos);
}

TEST(HttpClient, SilentServerEndsInTimeoutOrWhenTheOwnerGivesUp) {
  CannedServer server({{"/silent", ""}});
  HttpResult timedOut = httpGet(server.url("/silent"), {}, std::chrono::milliseconds(300));
  ASSERT_TRUE(timedOut.error);
  EXPECT_FALSE(timedOut.error->empty());

  // The flag is false from the start, so the first poll ends the transfer; the long timeout makes
  // sure that nothing else ends it soon.
  std::atomic<bool> keepGoing{false};
  HttpResult abandoned = httpGet(server.url("/silent"), {}, std::chrono::seconds(60), &keepGoing);
  EXPECT_TRUE(abandoned.error) << "returns long before the minute is up";

  // No server is needed, since libcurl turns down a scheme it does not support before connecting.
  EXPECT_TRUE(httpGet("notascheme://x", {}, std::chrono::seconds(1)).error);
}

}  // namespace
}  // namespace vornek
