#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornek {

// The scheme of an absolute URL, lower-cased, or nothing when the text does not start with a
// valid scheme (letter, then letters, digits, "+", "-", ".") followed by ":".
std::optional<std::string> urlScheme(std::string_view url);

// Whether a URL may be handed to the desktop's default handler: it must parse (no spaces or
// control characters; http and https need a host) and its scheme must be one of the allowed
// ones. Addresses from the page or the network reach the desktop only through this check.
bool mayOpenExternally(std::string_view url, bool allowMailto);

// What the web view does with a navigation: the program's own pages (and about:) load in the
// view; web and mail links go to the desktop when they target the whole view or a new window,
// and never load in the view; everything else is refused.
struct NavigationDecision {
  bool allow = false;
  bool openExternally = false;
  bool operator==(const NavigationDecision&) const = default;
};
NavigationDecision decideNavigation(std::optional<std::string_view> url, bool targetsTopLevel);

// Percent-encodes everything but RFC 3986 unreserved characters, for one path segment.
std::string percentEncodeSegment(std::string_view text);

}  // namespace vornek
