#include "app/autoeq_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/eq_fit.h"

namespace vornek {
namespace {

namespace fs = std::filesystem;

// An HTTP server on loopback serving a fixed set of paths (decoded), 404 for the rest. It
// remembers the paths asked for, so a test can tell that nothing went elsewhere.
class FixtureServer {
 public:
  struct Answer {
    Answer(int status, std::string body, std::string extraHead = "")
        : status(status), body(std::move(body)), extraHead(std::move(extraHead)) {}
    int status;
    std::string body;
    std::string extraHead;  // e.g. "Location: ...\r\n"
  };

  FixtureServer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::listen(fd, 8);
    thread = std::thread([this] { run(); });
  }
  ~FixtureServer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }

  // The fixture folder's files under "/results/".
  void serveFolder(const fs::path& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      set("/results/" + fs::relative(entry.path(), folder).generic_string(), {200, text.str()});
    }
  }
  void set(const std::string& path, Answer answer) {
    std::lock_guard<std::mutex> g(mutex);
    answers.insert_or_assign(path, std::move(answer));
  }
  std::vector<std::string> requested() {
    std::lock_guard<std::mutex> g(mutex);
    return paths;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/results"; }

 private:
  void run() {
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      // "GET <path> HTTP/1.1"
      const size_t start = head.find(' ') + 1;
      const std::string path =
          percentDecode(head.substr(start, head.find(' ', start) - start)).value_or("");
      Answer answer{404, "Not Found"};
      {
        std::lock_guard<std::mutex> g(mutex);
        paths.push_back(path);
        if (auto it = answers.find(path); it != answers.end()) answer = it->second;
      }
      const std::string reply = "HTTP/1.1 " + std::to_string(answer.status) +
                                " X\r\nContent-Length: " + std::to_string(answer.body.size()) +
                                "\r\n" + answer.extraHead + "Connection: close\r\n\r\n" +
                                answer.body;
      for (size_t sent = 0; sent < reply.size();) {
        ssize_t n = ::write(c, reply.data() + sent, reply.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  int fd = -1;
  uint16_t port = 0;
  std::mutex mutex;
  std::map<std::string, Answer> answers;
  std::vector<std::string> paths;
  std::thread thread;
};

fs::path fixtureFolder() {
  const char* source = std::getenv("VORNEK_SOURCE_DIR");
  return fs::path(source ? source : ".") / "src" / "app" / "testdata" / "autoeq";
}

std::string fixtureText(const std::string& relative) {
  std::ifstream in(fixtureFolder() / relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AutoEqClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(fixtureFolder() / "README.md"))
        << "VORNEK_SOURCE_DIR not set (ctest sets it)";
    cache = fs::temp_directory_path() /
            ("vornek-autoeq-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(cache);
    server.serveFolder(fixtureFolder());
  }
  void TearDown() override { fs::remove_all(cache); }

  AutoEqClient client(const std::string& base) {
    return AutoEqClient(base, cache, std::chrono::seconds(5));
  }

  FixtureServer server;
  fs::path cache;
};

TEST_F(AutoEqClientTest, FindsTheHeadphoneByNameAndImportsTheChosenResult) {
  AutoEqClient c = client(server.base());
  AutoEqClient::IndexLoad load = c.loadIndex();
  ASSERT_TRUE(load.index) << load.error;
  EXPECT_FALSE(load.fromCache);
  EXPECT_EQ(load.index->results.size(), 5u);
  EXPECT_EQ(load.index->dropped, 2u);  // "../../secret" and the other host

  auto found = load.index->search("hd 650", 10);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].source, "oratory1990");
  EXPECT_EQ(found[0].target, "over-ear");
  EXPECT_EQ(found[1].source, "crinacle on GRAS 43AG-7");
  EXPECT_EQ(found[1].target, "GRAS 43AG-7 over-ear");

  // The second measurement of the same name is its own text.
  AutoEqClient::TextLoad text = c.loadEqText(found[1]);
  ASSERT_TRUE(text.text) << text.error;
  EXPECT_EQ(*text.text, fixtureText("crinacle/GRAS 43AG-7 over-ear/Sennheiser HD 650/"
                                    "Sennheiser HD 650 ParametricEQ.txt"));
  EqImportResult imported = importEqText(*text.text);
  ASSERT_TRUE(imported.eq);
  EXPECT_FALSE(imported.eq->fitted);  // three filters the bands take as they are
  EXPECT_EQ(imported.eq->sourceCount, 3u);

  // Ten filters: fitted. A name with parentheses reaches its file.
  text = c.loadEqText(found[0]);
  ASSERT_TRUE(text.text) << text.error;
  imported = importEqText(*text.text);
  ASSERT_TRUE(imported.eq);
  EXPECT_TRUE(imported.eq->fitted);
  auto sony = load.index->search("(anc on)", 10);
  ASSERT_EQ(sony.size(), 1u);
  EXPECT_TRUE(c.loadEqText(sony[0]).text);

  // A result with only the GraphicEQ text.
  auto hd600 = load.index->search("HD 600", 10);
  ASSERT_EQ(hd600.size(), 1u);
  text = c.loadEqText(hd600[0]);
  ASSERT_TRUE(text.text) << text.error;
  imported = importEqText(*text.text);
  ASSERT_TRUE(imported.eq);
  EXPECT_TRUE(imported.eq->graphic);

  // Listed but not served: a message naming it.
  auto aria = load.index->search("aria", 10);
  ASSERT_EQ(aria.size(), 1u);
  text = c.loadEqText(aria[0]);
  EXPECT_FALSE(text.text);
  EXPECT_NE(text.error.find("Moondrop Aria"), std::string::npos) << text.error;
  EXPECT_NE(text.error.find("HTTP 404"), std::string::npos) << text.error;

  for (const std::string& path : server.requested()) {
    EXPECT_EQ(path.rfind("/results/", 0), 0u) << path;
  }
}

TEST_F(AutoEqClientTest, WorksOfflineFromWhatWasFetchedBefore) {
  const std::string base = server.base();
  AutoEqClient online = client(base);
  ASSERT_TRUE(online.loadIndex().index);
  const AutoEqResult hd650 = online.loadIndex().index->search("hd 650", 1).at(0);
  const AutoEqResult aria = online.loadIndex().index->search("aria", 1).at(0);
  ASSERT_TRUE(online.loadEqText(hd650).text);

  // The same address with nothing answering there any more.
  server.set("/results/README.md", {503, "down"});
  AutoEqClient offline = client(base);
  AutoEqClient::IndexLoad load = offline.loadIndex();
  ASSERT_TRUE(load.index) << load.error;
  EXPECT_TRUE(load.fromCache);
  EXPECT_EQ(load.index->results.size(), 5u);

  const std::string parametric =
      "/results/oratory1990/over-ear/Sennheiser HD 650/"
      "Sennheiser HD 650 ParametricEQ.txt";
  server.set(parametric, {500, "broken"});
  AutoEqClient::TextLoad text = offline.loadEqText(hd650);
  ASSERT_TRUE(text.text) << text.error;
  EXPECT_TRUE(text.fromCache);
  EXPECT_TRUE(importEqText(*text.text).eq);
  EXPECT_FALSE(offline.loadEqText(aria).text);

  // Another base address never sees this one's copies.
  AutoEqClient elsewhere = client("http://127.0.0.1:1/results");
  EXPECT_FALSE(elsewhere.loadIndex().index);
}

TEST_F(AutoEqClientTest, OfflineWithoutACopySaysSo) {
  // Port 1 on loopback: refused at once.
  AutoEqClient c = client("http://127.0.0.1:1/results");
  AutoEqClient::IndexLoad load = c.loadIndex();
  EXPECT_FALSE(load.index);
  EXPECT_NE(load.error.find("could not be downloaded"), std::string::npos) << load.error;
  EXPECT_NE(load.error.find("no copy"), std::string::npos) << load.error;

  AutoEqClient noCache(server.base(), std::nullopt, std::chrono::seconds(5));
  server.set("/results/README.md", {404, "Not Found"});
  load = noCache.loadIndex();
  EXPECT_FALSE(load.index);
  EXPECT_NE(load.error.find("HTTP 404"), std::string::npos) << load.error;
}

TEST_F(AutoEqClientTest, RefusesHostileAnswers) {
  // Garbage and a page without one entry: no index, and nothing cached to serve later.
  for (const std::string& body :
       {std::string("\x00\xff\x01garbage\n- [", 14), std::string("<html>Moved</html>")}) {
    server.set("/results/README.md", {200, body});
    AutoEqClient::IndexLoad load = client(server.base()).loadIndex();
    EXPECT_FALSE(load.index);
    EXPECT_NE(load.error.find("lists no headphones"), std::string::npos) << load.error;
  }

  // Larger than an index can be: refused before parsing.
  server.set("/results/README.md", {200, std::string(AutoEqIndex::kMaxTextBytes + 1, '-')});
  EXPECT_FALSE(client(server.base()).loadIndex().index);

  // A redirect to another server is not followed.
  FixtureServer other;
  other.set("/results/evil.txt", {200, "Filter 1: ON PK Fc 1000 Hz Gain 12 dB Q 1"});
  server.serveFolder(fixtureFolder());
  AutoEqClient c = client(server.base());
  auto load = c.loadIndex();
  ASSERT_TRUE(load.index) << load.error;
  const AutoEqResult sony = load.index->search("sony", 1).at(0);
  server.set(
      "/results/oratory1990/over-ear/Sony WH-1000XM4 (ANC on)/"
      "Sony WH-1000XM4 (ANC on) ParametricEQ.txt",
      {302, "", "Location: " + other.base() + "/evil.txt\r\n"});
  AutoEqClient::TextLoad text = c.loadEqText(sony);
  EXPECT_FALSE(text.text);
  EXPECT_NE(text.error.find("HTTP 302"), std::string::npos) << text.error;
  EXPECT_TRUE(other.requested().empty());

  // An EQ text larger than the importer reads.
  const AutoEqResult hd650 = load.index->search("hd 650", 1).at(0);
  server.set("/results/oratory1990/over-ear/Sennheiser HD 650/Sennheiser HD 650 ParametricEQ.txt",
             {200, std::string(ParametricEq::kMaxTextBytes + 1, ' ')});
  EXPECT_FALSE(c.loadEqText(hd650).text);
}

}  // namespace
}  // namespace vornek
