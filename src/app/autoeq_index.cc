/*
 * Turns the Markdown index into a list of results, searches that list by name and builds the
 * addresses of the EQ texts. Each link is decoded into folder names, checked segment by segment,
 * and encoded again, so a stored path has one spelling however the index wrote it. Building an
 * address relies on that: it takes the last segment of the path, decodes it and derives the file
 * name from it. The base is expected without a trailing slash, as autoEqBase() returns it, because
 * the slash is added when links are compared and addresses are joined.
 */
#include "app/autoeq_index.h"

#include <algorithm>

namespace vornek {

namespace {

constexpr size_t kMaxLinkBytes = 1024;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Returns a view into the caller's text, which must outlive it. "\r" is cut only at the end, for
// lines that end in "\r\n".
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Bytes outside A to Z pass unchanged, so UTF-8 names stay intact, but letters beyond ASCII match
// only in the same case.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool hasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, UTF-8 bytes would be negative and count as control characters without
    // this cast.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Everything but RFC 3986's unreserved characters escaped, so a decoded segment turns back into
// exactly one path segment whatever it holds (a space, "(", "#", "?").
std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // "(" is 0x28, so its halves 2 and 8 give "%28".
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// Markdown's backslash escapes ("\_", "\[") as the characters they stand for.
std::string unescapedMarkdown(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out.push_back(text[i]);
  }
  return out;
}

// The link's segments below the base, decoded, or nothing when it would lead anywhere else.
std::optional<std::vector<std::string>> segmentsBelowBase(std::string_view link,
                                                          std::string_view base) {
  if (link.empty() || link.size() > kMaxLinkBytes) return std::nullopt;
  if (startsWith(link, "http://") || startsWith(link, "https://")) {
    // An address spelled out counts only below the base itself ("<base>/..."): a prefix match
    // alone would let "https://host.evil" pass for "https://host".
    if (base.empty() || !startsWith(link, base) || link.size() <= base.size() ||
        link[base.size()] != '/') {
      return std::nullopt;
    }
    // The extra one takes the slash that was just checked, leaving a path relative to the base.
    link.remove_prefix(base.size() + 1);
  } else if (startsWith(link, "./")) {
    link.remove_prefix(2);
  }
  while (!link.empty() && link.back() == '/') link.remove_suffix(1);
  // Absolute paths, other schemes ("javascript:", "file:"), scheme-relative "//host",
  // queries and fragments: none of them is a folder below the base.
  if (link.empty() || link.front() == '/' ||
      link.find_first_of("?#\\:") != std::string_view::npos || hasControl(link)) {
    return std::nullopt;
  }
  std::vector<std::string> segments;
  // With "a/b" the segments start at 0 and 2; the last sets at to 4, past the size of 3, and ends
  // the loop. "a//b" gives an empty segment and is refused.
  for (size_t at = 0; at <= link.size();) {
    const size_t slash = std::min(link.find('/', at), link.size());
    auto decoded = percentDecode(link.substr(at, slash - at));
    // "%2F" or "%2e%2e" must not become a separator or a step up once decoded by the server.
    if (!decoded || decoded->empty() || *decoded == "." || *decoded == ".." ||
        decoded->find_first_of("/\\") != std::string::npos || hasControl(*decoded)) {
      return std::nullopt;
    }
    segments.push_back(std::move(*decoded));
    at = slash + 1;
  }
  // A source folder and the result's folder at least.
  if (segments.size() < 2) return std::nullopt;
  return segments;
}

}  // namespace

// Gives nothing for a cut-off or non-hex escape. The result may hold any byte, even a slash or
// NUL, so callers check it after decoding. "+" stays a plus.
std::optional<std::string> percentDecode(std::string_view text) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = lowerAscii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be there: "%41" has size 3 and passes, "%4" has size 2 and fails.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Reads line by line and skips lines that are not list entries. An entry with a complete link that
// is refused counts as dropped, so a caller can tell a poor index from a short one.
std::optional<AutoEqIndex> AutoEqIndex::parse(std::string_view text, std::string_view base) {
  if (text.size() > kMaxTextBytes) return std::nullopt;
  AutoEqIndex index;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = trimmed(text.substr(0, end));
    // The last line may have no newline; the minimum keeps the cut within the text.
    text.remove_prefix(std::min(end + 1, text.size()));

    if (!startsWith(line, "- [") && !startsWith(line, "* [")) continue;
    line.remove_prefix(3);
    // The name runs to the "](" that opens the link; the link to its matching ")", since a
    // folder name may hold parentheses of its own ("... (ANC on)").
    const size_t nameEnd = line.find("](");
    if (nameEnd == std::string_view::npos) continue;
    // The link's own "(" is already counted. For "x/y%20(on))" the depth goes 1, 2, 1, 0, so the
    // link ends at the last parenthesis.
    size_t depth = 1, linkEnd = nameEnd + 2;
    for (; linkEnd < line.size(); ++linkEnd) {
      if (line[linkEnd] == '(') ++depth;
      if (line[linkEnd] == ')' && --depth == 0) break;
    }
    // The link never closes, so the line is skipped without counting as dropped.
    if (linkEnd >= line.size()) continue;

    // The unescaped text is a temporary, so the trimmed view must become a string within this
    // statement.
    const std::string name = std::string(trimmed(unescapedMarkdown(line.substr(0, nameEnd))));
    const std::string_view link = trimmed(line.substr(nameEnd + 2, linkEnd - nameEnd - 2));
    auto segments = segmentsBelowBase(link, base);
    if (!segments || name.empty() || name.size() > kMaxNameBytes || hasControl(name) ||
        index.results.size() >= kMaxResults) {
      ++index.dropped;
      continue;
    }

    AutoEqResult result;
    result.name = name;
    std::string_view rest = trimmed(line.substr(linkEnd + 1));
    if (startsWith(rest, "by ")) {
      result.source = std::string(trimmed(unescapedMarkdown(rest.substr(3))));
    }
    if (result.source.empty() || result.source.size() > kMaxNameBytes ||
        hasControl(result.source)) {
      // Without a usable "by ..." after the link, the first folder names the source.
      result.source = segments->front();
    }
    // Takes the folders between the first and the last: "s/t/n" gives "t", "s/t/u/n" gives "t /
    // u", and "s/n" leaves the target empty.
    for (size_t i = 1; i + 1 < segments->size(); ++i) {
      if (!result.target.empty()) result.target += " / ";
      result.target += (*segments)[i];
    }
    for (const std::string& segment : *segments) {
      if (!result.path.empty()) result.path += '/';
      result.path += percentEncode(segment);
    }
    index.results.push_back(std::move(result));
  }
  return index;
}

// Every word must occur somewhere in the name, in any order. Names that begin with the whole query
// come first, and both groups keep the index's order.
std::vector<AutoEqResult> AutoEqIndex::search(std::string_view query, size_t limit) const {
  std::vector<std::string> words;
  const std::string q = lowered(trimmed(query));
  for (size_t at = 0; at < q.size();) {
    const size_t space = std::min(q.find(' ', at), q.size());
    // Runs of spaces produce no empty words, which would match every name.
    if (space > at) words.push_back(q.substr(at, space - at));
    at = space + 1;
  }
  if (words.empty() || limit == 0) return {};

  std::vector<const AutoEqResult*> starting, containing;
  for (const AutoEqResult& result : results) {
    const std::string name = lowered(result.name);
    const bool all = std::all_of(words.begin(), words.end(), [&](const std::string& w) {
      return name.find(w) != std::string::npos;
    });
    if (!all) continue;
    (startsWith(name, q) ? starting : containing).push_back(&result);
    // Once this group alone fills the limit, no later result could still get into the answer.
    if (starting.size() >= limit) break;
  }
  std::vector<AutoEqResult> out;
  for (const auto* list : {&starting, &containing}) {
    for (const AutoEqResult* r : *list) {
      if (out.size() == limit) return out;
      out.push_back(*r);
    }
  }
  return out;
}

// Accepts only an address to which "/" and a path can be appended without changing the host or
// leaving its folder. A query or fragment is refused because the appended path would end up inside
// it.
std::optional<std::string> autoEqBase(std::string_view address) {
  std::string_view rest = address;
  if (startsWith(rest, "https://")) {
    rest.remove_prefix(8);
  } else if (startsWith(rest, "http://")) {
    rest.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const size_t hostEnd = std::min(rest.find('/'), rest.size());
  const std::string_view host = rest.substr(0, hostEnd);
  // No '@' anywhere: URL parsers disagree on where user information ends.
  if (host.empty() || address.find_first_of("@?#\\ ") != std::string_view::npos ||
      hasControl(address)) {
    return std::nullopt;
  }
  const std::string_view path = rest.substr(hostEnd);
  // at stands on a slash each round: "/a/b" gives "a" from 0 and "b" from 2, and then at reaches
  // the size, 4.
  for (size_t at = 0; at < path.size();) {
    const size_t slash = std::min(path.find('/', at + 1), path.size());
    const std::string_view segment = path.substr(at + 1, slash - at - 1);
    // "%2e" is an encoded dot, so it is refused in either case, wherever it stands in a segment.
    if (segment == ".." || segment == "." || lowered(segment).find("%2e") != std::string::npos) {
      return std::nullopt;
    }
    at = slash;
  }
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

std::string autoEqFileUrl(std::string_view base, const AutoEqResult& result, bool graphic) {
  const std::string_view path = result.path;
  // With no slash in the path, rfind gives npos and adding one wraps to 0, so the whole path is
  // the folder.
  const std::string_view folder = path.substr(path.rfind('/') + 1);
  // Decoded first because the finished name is encoded below; otherwise "%20" would turn into
  // "%2520". For the path "s/a%20b" the address ends in "/s/a%20b/a%20b%20ParametricEQ.txt".
  std::string file = percentDecode(folder).value_or(std::string(folder));
  file += graphic ? " GraphicEQ.txt" : " ParametricEQ.txt";
  std::string url(base);
  url.append(1, '/').append(path).append(1, '/').append(percentEncode(file));
  return url;
}

}  // namespace vornek
