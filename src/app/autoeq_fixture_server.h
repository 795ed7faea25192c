/*
 * Answers HTTP requests on a loopback port from one background thread, one connection at a time
 * and one request per connection. The test's thread sets answers and reads the list of requested
 * paths while the server runs, so both are guarded by one mutex. An answer can be replaced at any
 * moment and takes effect with the next request looked up. The free functions locate and read the
 * fixture files on disk, so a test can compare what was served with the original.
 */
#pragma once
// For tests: a loopback HTTP server holding the fixture AutoEQ results (testdata/autoeq).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/autoeq_index.h"

namespace vornek {
namespace autoeq_fixture {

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
    // Each header line brings its own "\r\n", because the reply inserts this text as it is between
    // two other headers.
    std::string extraHead;  // e.g. "Location: ...\r\n"
  };

  FixtureServer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The port was left at 0, so the kernel picked a free one; getsockname reads back which.
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::listen(fd, 8);
    thread = std::thread([this] { run(); });
  }
  // shutdown() makes the blocked accept() fail, which is what ends run(); without it the join
  // would wait for another connection.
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
  // Paths are given decoded, with plain spaces and parentheses, and a later answer for the same
  // path replaces the earlier one.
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
      // The request head may arrive in several pieces; it ends at the blank line, and a body is
      // not looked at.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      // "GET <path> HTTP/1.1"
      const size_t start = head.find(' ') + 1;
      // "GET /a%20b HTTP/1.1" gives "/a b". Text that can't be decoded becomes an empty path,
      // which is recorded like any other.
      const std::string path =
          percentDecode(head.substr(start, head.find(' ', start) - start)).value_or("");
      Answer answer{404, "Not Found"};
      {
        // The answer is copied out under the lock, so the slow write below doesn't hold up set()
        // or requested().
        std::lock_guard<std::mutex> g(mutex);
        paths.push_back(path);
        if (auto it = answers.find(path); it != answers.end()) answer = it->second;
      }
      const std::string reply = "HTTP/1.1 " + std::to_string(answer.status) +
                                " X\r\nContent-Length: " + std::to_string(answer.body.size()) +
                                "\r\n" + answer.extraHead + "Connection: close\r\n\r\n" +
                                answer.body;
      // write() may take only part of the reply, so it repeats from where it stopped.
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

inline fs::path fixtureFolder() {
  const char* source = std::getenv("VORNEK_SOURCE_DIR");
  return fs::path(source ? source : ".") / "src" / "app" / "testdata" / "autoeq";
}

// A file that can't be opened gives an empty string, not an error.
inline std::string fixtureText(const std::string& relative) {
  std::ifstream in(fixtureFolder() / relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace autoeq_fixture
}  // namespace vornek
