// The shell's plain decisions: window size, navigation policy, URL vetting, command line, the
// start-up script and the text of the page pushes.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/app_shell.h"
#include "app/build_info.h"
#include "app/command_line.h"
#include "app/compositing_policy.h"
#include "app/page_pushes.h"
#include "app/url_policy.h"

namespace vornek {
namespace {

using nlohmann::json;

// Each row feeds one work area through the 88 % rule, so the table covers rounding and both ends
// of the clamp. For 1024 by 640 the products are 901.12 and 563.2: the width is just rounded down
// to 901, while 563 is lifted to 580.
TEST(WindowGeometry, ContentSizeFromWorkArea) {
  struct Row {
    int w, h;
    ContentSize expected;
    const char* why;
  };
  const Row rows[] = {
      {kNoMonitorWorkArea.width,
       kNoMonitorWorkArea.height,
       {1260, 792},
       "no monitor: 1267 clamped"},
      {1024, 640, {901, 580}, "563 raised to the minimum height"},
      {800, 600, {760, 580}, "both raised"},
      {3840, 2160, {1260, 840}, "both capped"},
      {1250, 1000, {1100, 840}, "1100 exactly, 880 capped"},
  };
  for (const auto& r : rows) EXPECT_EQ(mainWindowContentSize(r.w, r.h), r.expected) << r.why;
}

// An override that names a mode beats the renderer, as with "always" on llvmpipe. An empty
// override leaves the choice to the renderer string, and having no renderer string gives the same
// result as a software renderer: off.
TEST(CompositingPolicy, ChosenByTheRendererUnlessAskedFor) {
  struct Row {
    const char* override;
    std::optional<std::string> renderer;
    Compositing expected;
  };
  // The zink row has llvmpipe only inside the parentheses, so the name must be found anywhere in
  // the string, not just at its start. The AMD row mentions LLVM yet is real hardware, so matching
  // "LLVM" alone would turn compositing off there. The "sometimes" row, a word that is no mode,
  // expects what an empty override gives for llvmpipe.
  const Row rows[] = {
      {"", "llvmpipe (LLVM 15.0.6, 256 bits)", Compositing::off},
      {"", "softpipe", Compositing::off},
      {"", "Software Rasterizer", Compositing::off},
      {"", "zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))", Compositing::off},
      {"", std::nullopt, Compositing::off},
      {"", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", Compositing::webkitDefault},
      {"", "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)",
       Compositing::webkitDefault},
      {"", "NVIDIA GeForce GTX 1060/PCIe/SSE2", Compositing::webkitDefault},
      {"never", "NVIDIA GeForce GTX 1060/PCIe/SSE2", Compositing::off},
      {"always", "llvmpipe (LLVM 15.0.6, 256 bits)", Compositing::always},
      {"on-demand", std::nullopt, Compositing::onDemand},
      {"webkit", "llvmpipe (LLVM 15.0.6, 256 bits)", Compositing::webkitDefault},
      {"sometimes", "llvmpipe (LLVM 15.0.6, 256 bits)", Compositing::off},
  };
  for (const auto& r : rows) {
    CompositingChoice choice = chooseCompositing(r.override, r.renderer);
    EXPECT_EQ(choice.mode, r.expected) << r.override << " / " << r.renderer.value_or("(none)");
    // A reason is required for an override as much as for a renderer match.
    EXPECT_FALSE(choice.reason.empty());
  }
  // The log line names what was found.
  EXPECT_NE(chooseCompositing("", "softpipe").reason.find("softpipe"), std::string::npos);
}

// The expected pair reads: may the web view load the address, and should it go to the desktop's
// handler instead. No row has both true. A web or mail link is handed out only for a top-level
// navigation; a web address inside a frame is refused and nothing opens, so embedded content can't
// launch the browser.
TEST(UrlPolicy, NavigationDecisions) {
  struct Row {
    std::optional<std::string> url;
    bool topLevel;
    NavigationDecision expected;
    const char* why;
  };
  const Row rows[] = {
      {"vornek-eq://app/index.html", true, {true, false}, "own page"},
      {"VORNEK-EQ://app/x.js", false, {true, false}, "scheme compared lower-cased"},
      {"about:blank", false, {true, false}, "about"},
      {"https://example.org/help", true, {false, true}, "web link goes to the browser"},
      {"HTTP://example.org", true, {false, true}, "upper-case web scheme"},
      {"mailto:someone@example.org", true, {false, true}, "mail link"},
      {"https://example.org/ad", false, {false, false}, "frame loading a web page: refused only"},
      {"https:no-host", true, {false, false}, "web address without a host"},
      {"https://exa mple.org", true, {false, false}, "space in the address"},
      {"file:///etc/passwd", true, {false, false}, "file"},
      {"javascript:alert(1)", true, {false, false}, "javascript"},
      {"data:text/html,x", true, {false, false}, "data"},
      {"no-scheme-here", true, {false, false}, "no scheme"},
      {"1http://x", true, {false, false}, "scheme must start with a letter"},
      {std::nullopt, true, {false, false}, "no URL"},
  };
  for (const auto& r : rows) {
    // A missing URL has to reach the function as an empty optional, not as an empty string. The
    // view borrows the row's string, which outlives the call.
    std::optional<std::string_view> url;
    if (r.url) url = *r.url;
    EXPECT_EQ(decideNavigation(url, r.topLevel), r.expected) << r.why;
  }
  // With the flag false only web addresses pass: mailto is refused here, although the table above
  // hands out a top-level mail link.
  EXPECT_TRUE(mayOpenExternally("https://x.example/a.dmg", false));
  EXPECT_FALSE(mayOpenExternally("mailto:a@b", false)) << "installer addresses are web only";
  EXPECT_FALSE(mayOpenExternally("ftp://x.example/a.dmg", false));
}

TEST(UrlPolicy, ExternalAddressesNeedAHost) {
  struct Row {
    const char* url;
    bool allowed;
    const char* why;
  };
  const Row rows[] = {
      {"https://example.org", true, "host only"},
      {"http://example.org:8080/a?b#c", true, "port, path, query, fragment"},
      {"https://user@example.org/", true, "user info before a host"},
      {"http://[::1]:80/", true, "IPv6 literal"},
      {"https://192.0.2.1/x", true, "IPv4 literal"},
      {"http://@/", false, "empty user info, no host"},
      {"https://@", false, "user info only"},
      {"http://:80/", false, "port without a host"},
      {"http://[/", false, "unterminated IPv6 literal"},
      {"http://", false, "nothing after the slashes"},
      {"https:///path", false, "third slash where the host goes"},
      {"https:example.org", false, "no slashes"},
      {"https:/example.org", false, "one slash"},
      {"http://exa mple.org/", false, "space"},
      {"http://example.org/\x7f", false, "control character"},
      {"ftp://example.org/", false, "scheme not allowed"},
  };
  // No row is a mail address, so the flag must not change the verdict; both values are tried for
  // each row.
  for (const auto& r : rows) {
    EXPECT_EQ(mayOpenExternally(r.url, false), r.allowed) << r.why << ": " << r.url;
    EXPECT_EQ(mayOpenExternally(r.url, true), r.allowed) << r.why << ": " << r.url;
  }
}

// The audio default depends on the other options: a plain start gives system, --demo alone gives
// sim. Naming pipewire or pulse together with --demo is an error, while --demo with sim is merely
// redundant. The value may follow --audio as its own argument or after an equals sign.
TEST(CommandLineTest, Parsing) {
  struct Row {
    std::vector<std::string> args;
    CommandLine::Audio audio;
    bool demo, help, version, error;
  };
  using A = CommandLine::Audio;
  // The last column decides how much of a row counts. Where error is true the loop stops
  // comparing, so the other values there are only fillers: the bare --audio row lists pulse, but
  // nothing checks it.
  const Row rows[] = {
      {{}, A::system, false, false, false, false},
      {{"--audio", "pipewire"}, A::pipewire, false, false, false, false},
      {{"--demo", "--audio=pipewire"}, A::pipewire, true, false, false, true},
      {{"--audio", "sim"}, A::sim, false, false, false, false},
      {{"--audio=pulse"}, A::pulse, false, false, false, false},
      {{"--demo"}, A::sim, true, false, false, false},
      {{"--demo", "--audio", "sim"}, A::sim, true, false, false, false},
      {{"--demo", "--audio", "pulse"}, A::pulse, true, false, false, true},
      {{"--help"}, A::system, false, true, false, false},
      {{"--version"}, A::system, false, false, true, false},
      {{"--audio"}, A::pulse, false, false, false, true},
      {{"--audio", "alsa"}, A::pulse, false, false, false, true},
      {{"--verbose"}, A::pulse, false, false, false, true},
  };
  for (const auto& r : rows) {
    std::string joined;
    for (const auto& a : r.args) joined += a + " ";
    CommandLine cl = CommandLine::parse(r.args);
    EXPECT_EQ(cl.error.has_value(), r.error) << joined;
    if (r.error) continue;
    EXPECT_EQ(cl.audio, r.audio) << joined;
    EXPECT_EQ(cl.demo, r.demo) << joined;
    EXPECT_EQ(cl.help, r.help) << joined;
    EXPECT_EQ(cl.version, r.version) << joined;
    // No row passes --background, so the flag has to stay off here. The two lines after the loop
    // turn it on, alone and with --demo.
    EXPECT_FALSE(cl.background) << joined;
  }
  EXPECT_TRUE(CommandLine::parse({"--background"}).background);
  EXPECT_TRUE(CommandLine::parse({"--demo", "--background"}).background);
}

// Empty version and build strings are replaced by defaults, while an empty commit stays empty.
TEST(BuildInfoTest, DefaultsFilterAndBuildNumber) {
  BuildInfo empty = BuildInfo::from("", "", "");
  EXPECT_EQ(empty.version, "1.2.6");
  EXPECT_EQ(empty.build, "47");
  EXPECT_EQ(empty.commit, "");
  // The commit is cut to 16 characters, which removes the whole "-dirty" tail here. In the next
  // line the quote, the parenthesis and the semicolon are filtered out, and the plus sign stays.
  EXPECT_EQ(BuildInfo::from("1", "2", "0123456789abcdef0123-dirty").commit, "0123456789abcdef");
  EXPECT_EQ(BuildInfo::from("1", "2", "ab+c\"d);x").commit, "ab+cdx");
  EXPECT_EQ(BuildInfo::from("1", "312", "").buildNumber(), 312);
  // A build number is taken only when the whole string is digits: "31a" gives 0 rather than 31. A
  // leading space gives 0 too, although strtol or std::stoi would skip it.
  EXPECT_EQ(BuildInfo::from("1", "31a", "").buildNumber(), 0);
  EXPECT_EQ(BuildInfo::from("1", " 31", "").buildNumber(), 0);
}

// Version and build reach the script as given, unlike the filtered commit, so escaping alone keeps
// them inside their string literals. The version here holds a quote followed by script text;
// unescaped, the quote would end the literal and the rest would run as code.
TEST(StartupScript, CarriesValuesAsStringLiterals) {
  std::string script = startupScript(BuildInfo::from("2.0\"};alert(1);//", "9\n", "abc"));
  EXPECT_NE(script.find(R"(version: "2.0\"};alert(1);//",)"), std::string::npos) << script;
  // The newline must come out as a backslash and an n. A raw line break inside a quoted JavaScript
  // string is a syntax error and would stop the whole script.
  EXPECT_NE(script.find(R"(build: "9\n",)"), std::string::npos) << script;
  EXPECT_NE(script.find(R"(commit: "abc",)"), std::string::npos);
  EXPECT_NE(startupScript(BuildInfo::from("1", "2", "")).find(R"(commit: "",)"), std::string::npos)
      << "an empty commit is an empty string";
  // These are matched as exact pieces of script text, so a change of spacing or quotes in the
  // script fails here even when the page would see no difference.
  for (const char* member :
       {"platform: \"macos-native-tap\"", "supportsAirPlay: true", "supportsDualOutput: true",
        "supportsMicInput: true", "supportsVideoStream: true",
        "window.webkit.messageHandlers.vornekNative.postMessage(msg)", "addEventListener('error'",
        "addEventListener('unhandledrejection'", "'rejection:' +"}) {
    EXPECT_NE(script.find(member), std::string::npos) << member;
  }
}

// A push is a guarded call: window.f is tested first, so a push that comes before the page has
// defined the function does nothing instead of raising an error. The text is compared whole, which
// works because nlohmann::json writes object keys in sorted order.
TEST(PagePushes, ScriptText) {
  EXPECT_EQ(
      pageFunctionScript("__vornekNativeCompanionStatus", companionJson(2)),
      R"(window.__vornekNativeCompanionStatus&&window.__vornekNativeCompanionStatus({"connected":true,"count":2});)");
  // A count of 0 still makes a complete script, with connected false, so the page can be told that
  // no TV is left.
  EXPECT_EQ(
      pageFunctionScript("__vornekNativeCompanionStatus", companionJson(0)),
      R"(window.__vornekNativeCompanionStatus&&window.__vornekNativeCompanionStatus({"connected":false,"count":0});)");
  EXPECT_EQ(fullscreenScript(true),
            "window.__vornekNativeFullscreen&&window.__vornekNativeFullscreen(true);");
  EXPECT_EQ(fullscreenScript(false),
            "window.__vornekNativeFullscreen&&window.__vornekNativeFullscreen(false);");
  // nlohmann::json writes infinity and NaN as null without complaint, so they have to be caught
  // separately. Invalid UTF-8 instead makes dump() throw by default. Both must end as an empty
  // optional, with no script to send.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(pageFunctionScript("f", json{{"a", json::array({1.0, inf})}}), std::nullopt)
      << "non-finite numbers are not sent as null";
  EXPECT_EQ(pageFunctionScript("f", json{{"a", std::string("\xFF")}}), std::nullopt)
      << "invalid UTF-8";
  // Both pieces go through unescaped. JavaScript strings may hold a raw U+2028 since ES2019, and
  // the closing tag has no meaning in text that is evaluated rather than parsed as HTML.
  EXPECT_EQ(pageFunctionScript("f", json{{"s", "\u2028</script>"}}),
            "window.f&&window.f({\"s\":\"\u2028</script>\"});");
}

TEST(PagePushes, TelemetryObject) {
  // The nine scalar values all differ, so two swapped members would show up in the order of "h"
  // below.
  EQDspProcessor::TelemetrySnapshot s;
  s.vuLeft = 0.1f;
  s.vuRight = 0.2f;
  s.vuLeftSmooth = 0.3f;
  s.vuRightSmooth = 0.4f;
  s.vuLeftPeak = 0.5f;
  s.vuRightPeak = 0.6f;
  s.peakDb = -3.5f;
  s.correlation = 1.0f;
  s.phaseSignal = 0.25f;
  s.spectrum[0] = 0.7f;
  s.phasePoints[1] = -0.1f;
  json t = telemetryJson(s);
  // A float widened to double would print 0.1 as 0.10000000149011612, so the values must go
  // through their shortest decimal form. The order is fixed: left and right level, the smoothed
  // pair, the peak pair, then peakDb, correlation and phaseSignal.
  EXPECT_EQ(t["h"].dump(), "[0.1,0.2,0.3,0.4,0.5,0.6,-3.5,1.0,0.25]") << "floats written short";
  ASSERT_EQ(t["s"].size(), 160u);
  // The double 0.7 differs from a widened 0.7f, so a plain cast would fail this exact comparison.
  EXPECT_EQ(t["s"][0].get<double>(), 0.7);
  ASSERT_EQ(t["p"].size(), 128u);
  EXPECT_EQ(t["p"][1].get<double>(), -0.1);
  // One NaN among the 160 spectrum values is enough to drop the whole push; the page gets no frame
  // with gaps in it.
  s.spectrum[5] = std::nanf("");
  EXPECT_EQ(pageFunctionScript("__vornekNativeTelemetry", telemetryJson(s)), std::nullopt);
}

TEST(MenuBar, LinuxMenusAndNoKeyThatTextEditingNeeds) {
  // The accelerators by item, and the menus in order: File, View, Sound, Help (no menu named
  // after the program, no Window menu with Minimize).
  std::vector<std::string> menus;
  std::map<std::string, std::string> keys;
  for (const MenuItem& item : mainMenuItems()) {
    // A name is added whenever it differs from the row before, so a menu whose rows were split up
    // would appear twice and fail the comparison below.
    if (menus.empty() || menus.back() != item.menu) menus.push_back(item.menu);
    // The label is tested first because a separator has none, and a null pointer can't become a
    // map key. An empty accelerator is recognised by its first character, so that pointer itself
    // must not be null.
    if (item.label && *item.accelerator) keys[item.label] = item.accelerator;
  }
  EXPECT_EQ(menus, (std::vector<std::string>{"_File", "_View", "_Sound", "_Help"}));
  // std::map compares in key order, so the order written here doesn't matter, but a new
  // accelerator in the menu table must be added here as well.
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"Quit", "<Control>q"},
                                                      {"Close Window", "<Control>w"},
                                                      {"Full Screen", "F11"},
                                                      {"About VORNEK EQ", "F1"}}));
  // Keys a text field uses, whatever the table says later: Ctrl with a letter of the editing
  // commands (select all, copy, cut, paste, undo, redo, bold and the like) or with a movement key.
  for (const auto& [label, accelerator] : keys) {
    std::string lowered = accelerator;
    // The cast is needed because std::tolower is undefined for negative values other than EOF.
    // Lower-casing lets "<Control>A" match the entry "<control>a".
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* editing :
         {"<control>a", "<control>c", "<control>v", "<control>x", "<control>z", "<control>y",
          "<control><shift>z", "<control>b", "<control>i", "<control>u", "<control>left",
          "<control>right", "<control>home", "<control>end", "<control>backspace",
          "<control>delete", "<control>comma"}) {
      EXPECT_NE(lowered, editing) << label;
    }
  }
}

}  // namespace
}  // namespace vornek
