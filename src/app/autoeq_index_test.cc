/*
 * Checks the AutoEQ index reader, its name search and the two address helpers against fixed texts,
 * with no network or disk involved. The parse cases feed one line at a time and compare the kept
 * entry and the drop count, while the bound cases build input from the limits the index type
 * declares. Search runs on a small index that is itself parsed, so a parser failure stops that
 * test too.
 */
#include "app/autoeq_index.h"

#include <gtest/gtest.h>

namespace vornek {
namespace {

// Has no trailing slash: the file address checks append "/o/..." to it directly. The spelled-out
// links in the line table repeat this address, so the two must change together.
constexpr const char* kBase = "https://host.example/AutoEq/results";

struct LineCase {
  const char* line;
  // Empty name: the line is dropped (counted) or, with skipped, not an entry at all.
  AutoEqResult expected;
  // Read only when the expected name is empty. It tells a line that is no entry (dropped stays 0)
  // from an entry that is refused (dropped is 1).
  bool skipped = false;
};

// Comparing prefixes alone would accept "resultsevil", which begins with the whole base, so the
// base must end at a segment boundary. Dots, slashes and backslashes are also tried in escaped
// form, because "%2e%2e" is ".." once decoded.
TEST(AutoEqIndexTest, ReadsEntriesAndDropsLinksThatLeaveTheBase) {
  const LineCase cases[] = {
      {"- [Sennheiser HD 650](./oratory1990/over-ear/Sennheiser%20HD%20650) by oratory1990",
       {"Sennheiser HD 650", "oratory1990", "over-ear",
        "oratory1990/over-ear/Sennheiser%20HD%20650"}},
      {"  * [HD 650](crinacle/GRAS%2043AG-7%20over-ear/HD%20650/) by crinacle on GRAS 43AG-7\r",
       {"HD 650", "crinacle on GRAS 43AG-7", "GRAS 43AG-7 over-ear",
        "crinacle/GRAS%2043AG-7%20over-ear/HD%20650"}},
      // Without "by": the source folder. Parentheses inside the link, and characters a path
      // segment must not carry raw, come back escaped.
      {"- [WH-1000XM4 (ANC on)](./o/over-ear/WH-1000XM4%20(ANC%20on))",
       {"WH-1000XM4 (ANC on)", "o", "over-ear", "o/over-ear/WH-1000XM4%20%28ANC%20on%29"}},
      {"- [A \\_B](./s/A%20_B) by s", {"A _B", "s", "", "s/A%20_B"}},
      // An address spelled out counts below the base only.
      {"- [X](https://host.example/AutoEq/results/s/t/X) by s", {"X", "s", "t", "s/t/X"}},
      {"- [X](https://host.example/AutoEq/resultsevil/s/X) by s", {}},
      {"- [X](https://host.example.evil/AutoEq/results/s/X) by s", {}},
      {"- [X](https://other.example/s/t/X) by s", {}},
      {"- [X](http://host.example/AutoEq/results/s/X) by s", {}},
      {"- [X](//other.example/s/X) by s", {}},
      {"- [X](/etc/passwd) by s", {}},
      {"- [X](../s/X) by s", {}},
      {"- [X](./s/../../X) by s", {}},
      {"- [X](./s/%2e%2e/%2E%2E/X) by s", {}},
      {"- [X](./s/a%2Fb) by s", {}},
      {"- [X](./s/a%5Cb) by s", {}},
      {"- [X](./s/a%00b) by s", {}},
      {"- [X](./s//X) by s", {}},
      {"- [X](./s/X?raw=1) by s", {}},
      {"- [X](./s/X#top) by s", {}},
      {"- [X](javascript:alert(1)) by s", {}},
      {"- [X](file:///etc/passwd) by s", {}},
      {"- [X](./s/%zz) by s", {}},
      {"- [X](./X) by s", {}},  // no source folder
      {"- [](./s/X) by s", {}},
      // Not entries at all.
      {"# Recommended Results", {}, true},
      {"See [the guide](./guide.md) for how these were made.", {}, true},
      {"- [No link] by s", {}, true},
      {"- [Unclosed](./s/X by s", {}, true},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    auto index = AutoEqIndex::parse(c.line, kBase);
    // A refused line is still a successful parse: the index comes back with no results. Stopping
    // here also protects the dereferences below.
    ASSERT_TRUE(index);
    if (!c.expected.name.empty()) {
      // Must stop the test on failure, since the next line reads element 0.
      ASSERT_EQ(index->results.size(), 1u);
      // The defaulted equality compares all four fields, so the re-escaped path is checked along
      // with the name, source and target.
      EXPECT_EQ(index->results[0], c.expected);
      EXPECT_EQ(index->dropped, 0u);
    } else {
      EXPECT_TRUE(index->results.empty());
      EXPECT_EQ(index->dropped, c.skipped ? 0u : 1u);
    }
  }
}

TEST(AutoEqIndexTest, BoundsWhatItReads) {
  // One byte over the limit refuses the whole text, instead of reading the part that fits.
  EXPECT_FALSE(AutoEqIndex::parse(std::string(AutoEqIndex::kMaxTextBytes + 1, '-'), kBase));

  std::string many;
  // The inclusive bound makes 50001 lines of 18 bytes, about 900 kB, so the result limit is
  // reached well before the text limit. The lines are identical: duplicates are kept and count
  // separately.
  for (size_t i = 0; i <= AutoEqIndex::kMaxResults; ++i) many += "- [X](./s/X) by s\n";
  auto index = AutoEqIndex::parse(many, kBase);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->results.size(), AutoEqIndex::kMaxResults);
  EXPECT_EQ(index->dropped, 1u);

  // One byte over the name limit, 201 in all.
  const std::string longName(AutoEqIndex::kMaxNameBytes + 1, 'n');
  index = AutoEqIndex::parse("- [" + longName + "](./s/X) by s", kBase);
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->results.empty());
}

TEST(AutoEqIndexTest, SearchMatchesEveryWordAndPutsNamesStartingWithTheQueryFirst) {
  auto index = AutoEqIndex::parse(
      "- [Beyer HD Fake](./s/a) by s\n"
      "- [Sennheiser HD 650](./s/b) by s\n"
      "- [HD 650 Clone](./s/c) by s\n"
      "- [Sennheiser HD 600](./s/d) by s\n",
      kBase);
  ASSERT_TRUE(index);
  // Reduces the results to their names, in order, so each check below shows both the matching and
  // the ranking.
  auto names = [&](std::string_view query, size_t limit) {
    std::vector<std::string> out;
    for (const AutoEqResult& r : index->search(query, limit)) out.push_back(r.name);
    return out;
  };
  using V = std::vector<std::string>;
  // The clone comes later in the index but starts with the query, so it moves ahead.
  EXPECT_EQ(names("hd 650", 10), (V{"HD 650 Clone", "Sennheiser HD 650"}));
  // Extra spaces and case do not matter, and "6" matches inside "650" and "600": words are found
  // anywhere in a name, not only as whole words.
  EXPECT_EQ(names("  SENNHEISER   6 ", 10), (V{"Sennheiser HD 650", "Sennheiser HD 600"}));
  // All four names contain "hd". The limit applies after ranking; cutting at the first two in
  // index order would lose the clone.
  EXPECT_EQ(names("hd", 2), (V{"HD 650 Clone", "Beyer HD Fake"}));
  // Both words occur in the index but never in the same name.
  EXPECT_EQ(names("650 beyer", 10), V{});
  // A query without words finds nothing, rather than everything.
  EXPECT_EQ(names("   ", 10), V{});
}

TEST(AutoEqIndexTest, BaseAddressAndFileAddresses) {
  const std::pair<const char*, const char*> bases[] = {
      {"https://host.example/AutoEq/results/", "https://host.example/AutoEq/results"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"ftp://host.example/results", nullptr},
      {"https://user@host.example/results", nullptr},
      // A parser that takes the authority up to the last '@' would see another host.
      {"https://host.example/x@evil.example/results", nullptr},
      {"https:///results", nullptr},
      {"https://host.example/results?x=1", nullptr},
      {"https://host.example/a/../results", nullptr},
      {"https://host.example/a/%2e%2e/results", nullptr},
      {"host.example/results", nullptr},
  };
  for (const auto& [address, expected] : bases) {
    SCOPED_TRACE(address);
    const auto base = autoEqBase(address);
    // A null expectation means the address must be refused.
    if (expected) {
      ASSERT_TRUE(base);
      EXPECT_EQ(*base, expected);
    } else {
      EXPECT_FALSE(base);
    }
  }

  // The last path segment is expected twice, still escaped: once as the folder and once as the
  // start of the file name.
  const AutoEqResult result{"Sony (ANC on)", "o", "over-ear", "o/over-ear/Sony%20%28ANC%20on%29"};
  EXPECT_EQ(autoEqFileUrl(kBase, result, false),
            std::string(kBase) +
                "/o/over-ear/Sony%20%28ANC%20on%29/Sony%20%28ANC%20on%29%20"
                "ParametricEQ.txt");
  EXPECT_EQ(autoEqFileUrl(kBase, result, true),
            std::string(kBase) +
                "/o/over-ear/Sony%20%28ANC%20on%29/Sony%20%28ANC%20on%29%20"
                "GraphicEQ.txt");
}

}  // namespace
}  // namespace vornek
