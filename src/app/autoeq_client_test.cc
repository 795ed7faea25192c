/*
 * Runs the client against a loopback server and checks what it downloads, what it keeps in the
 * cache and what it refuses. Each test gets its own server and an empty cache folder, and the
 * clients made by the fixture's helper share that folder, so a later client can read what an
 * earlier one stored. Failures are staged by replacing single answers on the running server, or by
 * using a base address where nothing listens. The texts that arrive are passed on to the EQ
 * importer to show that they are usable.
 */
#include "app/autoeq_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/eq_fit.h"
#include "testing/autoeq_fixture_server.h"

namespace vornek {
namespace {

namespace fs = std::filesystem;
using autoeq_fixture::fixtureFolder;
using autoeq_fixture::FixtureServer;
using autoeq_fixture::fixtureText;

class AutoEqClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(fixtureFolder() / "README.md"))
        << "VORNEK_SOURCE_DIR not set (ctest sets it)";
    // The process id and the test's name keep tests that run in parallel out of each other's
    // cache.
    cache = fs::temp_directory_path() /
            ("vornek-autoeq-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended early may have left a folder under the same process id, and its copies
    // would make an offline test pass wrongly.
    fs::remove_all(cache);
    server.serveFolder(fixtureFolder());
  }
  void TearDown() override { fs::remove_all(cache); }

  // Every client made here shares the test's cache folder, whatever its base; the client itself
  // separates bases below it.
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

  // Words are matched without regard to case, and equal matches keep the index's order, which
  // fixes which result is found[0].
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
  // The parentheses travel percent-encoded and the server decodes them before its lookup, so this
  // checks both directions.
  EXPECT_TRUE(c.loadEqText(sony[0]).text);

  // A result with only the GraphicEQ text.
  auto hd600 = load.index->search("HD 600", 10);
  ASSERT_EQ(hd600.size(), 1u);
  // The ParametricEQ address answers 404 first, the one failure after which the client goes on to
  // GraphicEQ.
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
  // Both texts answer 404, and the message carries the problem of the first attempt.
  EXPECT_NE(text.error.find("HTTP 404"), std::string::npos) << text.error;

  for (const std::string& path : server.requested()) {
    EXPECT_EQ(path.rfind("/results/", 0), 0u) << path;
  }
}

TEST_F(AutoEqClientTest, WorksOfflineFromWhatWasFetchedBefore) {
  const std::string base = server.base();
  AutoEqClient online = client(base);
  ASSERT_TRUE(online.loadIndex().index);
  // search() returns copies, so the result outlives the temporary index it was taken from.
  const AutoEqResult hd650 = online.loadIndex().index->search("hd 650", 1).at(0);
  const AutoEqResult aria = online.loadIndex().index->search("aria", 1).at(0);
  // Only this text is fetched while online; the other result's text never is, which is why it has
  // no copy to fall back on below.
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
  // A 500 ends the attempts before GraphicEQ is tried, so the text can only come from the cached
  // copy.
  server.set(parametric, {500, "broken"});
  AutoEqClient::TextLoad text = offline.loadEqText(hd650);
  ASSERT_TRUE(text.text) << text.error;
  EXPECT_TRUE(text.fromCache);
  EXPECT_TRUE(importEqText(*text.text).eq);
  EXPECT_FALSE(offline.loadEqText(aria).text);

  // Another base address never sees this one's copies.
  AutoEqClient elsewhere = client("http://127.0.0.1:1/results");
  // The cache folder is named by a hash of the base, so the index stored above is not found under
  // this one.
  EXPECT_FALSE(elsewhere.loadIndex().index);
}

TEST_F(AutoEqClientTest, OfflineWithoutACopySaysSo) {
  // Port 1 on loopback: refused at once.
  AutoEqClient c = client("http://127.0.0.1:1/results");
  AutoEqClient::IndexLoad load = c.loadIndex();
  EXPECT_FALSE(load.index);
  EXPECT_NE(load.error.find("could not be downloaded"), std::string::npos) << load.error;
  EXPECT_NE(load.error.find("no copy"), std::string::npos) << load.error;

  // Without a cache folder nothing is stored or read, so the server's own failure reaches the
  // message.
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
    // The first body's 14 bytes are counted by hand because it starts with a NUL. Its last line
    // opens like an entry but has no "](", so the parser skips it.
    server.set("/results/README.md", {200, body});
    AutoEqClient::IndexLoad load = client(server.base()).loadIndex();
    EXPECT_FALSE(load.index);
    EXPECT_NE(load.error.find("lists no headphones"), std::string::npos) << load.error;
  }

  // Larger than an index can be: refused before parsing.
  server.set("/results/README.md", {200, std::string(AutoEqIndex::kMaxTextBytes + 1, '-')});
  // One byte over the limit. It also relies on the two bodies above not having been cached, since
  // a stored copy would be returned here.
  EXPECT_FALSE(client(server.base()).loadIndex().index);

  // A redirect to another server is not followed.
  FixtureServer other;
  // A usable EQ at the exact address the redirect names, so a client that followed it would
  // succeed and the test would fail.
  other.set("/results/evil.txt", {200, "Filter 1: ON PK Fc 1000 Hz Gain 12 dB Q 1"});
  // Puts the real index back over the oversized one, as serving a folder replaces answers already
  // set.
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
  // A 302 is not a 404, so GraphicEQ is not tried and the status is reported as it came.
  EXPECT_NE(text.error.find("HTTP 302"), std::string::npos) << text.error;
  EXPECT_TRUE(other.requested().empty());

  // An EQ text larger than the importer reads.
  const AutoEqResult hd650 = load.index->search("hd 650", 1).at(0);
  server.set("/results/oratory1990/over-ear/Sennheiser HD 650/Sennheiser HD 650 ParametricEQ.txt",
             {200, std::string(ParametricEq::kMaxTextBytes + 1, ' ')});
  // This text was not fetched earlier in the test, so no cached copy can stand in for the refused
  // one.
  EXPECT_FALSE(c.loadEqText(hd650).text);
}

}  // namespace
}  // namespace vornek
