#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornek {

// One headphone result of the AutoEQ results index.
struct AutoEqResult {
  std::string name;    // as the index gives it: "Sennheiser HD 650"
  std::string source;  // who measured it, from "by ...": "oratory1990"
  std::string target;  // the folders between the source's and the result's: "over-ear"
  // The result's folder below the base address, percent-encoded with '/' between segments
  // ("oratory1990/over-ear/Sennheiser%20HD%20650"). Every segment decodes to a plain name: no
  // ".", "..", slash, backslash or control character, so joined to the base it stays below it.
  std::string path;

  bool operator==(const AutoEqResult&) const = default;
};

// The README of AutoEQ's results folder: a markdown list, one line per result,
//
//   - [Sennheiser HD 650](./oratory1990/over-ear/Sennheiser%20HD%20650) by oratory1990
//
// Lines that are not such an entry (headings, prose) are skipped; entries whose link would
// leave the base address (another host, an absolute path, "..", a query) are dropped and
// counted. The text comes from the network, so its size and the number of entries are bounded.
struct AutoEqIndex {
  std::vector<AutoEqResult> results;  // in index order
  size_t dropped = 0;                 // entry-shaped lines refused for their link or size

  // The real index is about 1 MiB for some 6,000 results.
  static constexpr size_t kMaxTextBytes = 4 * 1024 * 1024;
  static constexpr size_t kMaxResults = 50000;
  static constexpr size_t kMaxNameBytes = 200;

  // `base` is the results folder's address, e.g. "https://host/AutoEq/master/results": a link
  // that spells out an address is kept only when it lies below it. Nothing when the text is
  // larger than kMaxTextBytes.
  static std::optional<AutoEqIndex> parse(std::string_view text, std::string_view base);

  // Results whose name contains every word of `query`, ignoring case; names that start with
  // the query first, then index order. At most `limit`.
  std::vector<AutoEqResult> search(std::string_view query, size_t limit) const;
};

// The base address with a trailing slash removed, when it is an http or https address with a
// host and no query, fragment, credentials or "..": the only kind the client fetches below.
std::optional<std::string> autoEqBase(std::string_view address);

// The address of a result's text: "<base>/<path>/<folder name> ParametricEQ.txt" (or
// GraphicEQ), the folder's own name being how AutoEQ names the files in it.
std::string autoEqFileUrl(std::string_view base, const AutoEqResult& result, bool graphic);

// "%20" and the like decoded; nothing when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace vornek
