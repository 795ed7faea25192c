/*
 * Checks the window list, the choice of a window, cycling and the capture size on hand-made
 * windows, so no desktop is needed. Most expectations are lists of window ids, which check
 * filtering and order at once. Cases that expect input order rely on equal rank and area together
 * with the stable sort.
 */
#include "video/window_selection.h"

#include <gtest/gtest.h>

namespace vornek::video {
namespace {

// The defaults pass every filter: on screen, layer 0, not our own, and large enough. The
// application name also serves as the instance, so a test changes just the field it is about.
ShareableWindow win(uint32_t n, std::optional<std::string> title, std::optional<std::string> app,
                    double w = 1280, double h = 720) {
  ShareableWindow s;
  s.number = n;
  s.title = std::move(title);
  s.appName = app;
  s.appInstance = app ? *app : "";
  s.width = w;
  s.height = h;
  return s;
}

std::vector<uint32_t> ids(const std::vector<WindowOption>& options) {
  std::vector<uint32_t> out;
  for (const auto& o : options) out.push_back(o.id);
  return out;
}

TEST(WindowList, FiltersWhatATvNeverWants) {
  auto own = win(3, "VORNEK EQ", "Vornek-eq");
  own.ownProcess = true;
  auto dock = win(4, "Panel", "SomeDock");
  dock.layer = 1;
  auto hidden = win(5, "Hidden", "Gimp");
  hidden.onScreen = false;
  std::vector<ShareableWindow> windows = {
      win(1, "Files", "org.gnome.Nautilus"),  // file manager
      win(2, "Desktop", "xfdesktop"),
      own,
      dock,
      hidden,
      win(6, "no owner", std::nullopt),
      win(7, "narrow", "Gimp", 279, 400),
      win(8, "just wide enough", "Gimp", 280, 160),
      win(9, "short", "Gimp", 400, 159.4),
      win(10, "rounds up", "Gimp", 279.5, 159.5),
  };
  // 8 and 10 both measure 280 x 160 after rounding and share the rank of unlisted applications, so
  // they stay in input order.
  EXPECT_EQ(ids(listCapturableWindows(windows)), (std::vector<uint32_t>{8, 10}));
}

TEST(WindowList, UntitledWindowsOnlyForPlayersAndNamedAfterThem) {
  // A title of nothing but white space counts as none. vlc and mpv are listed players and stay;
  // Gimp is not and goes.
  auto list = listCapturableWindows(
      {win(1, "  \n", "vlc"), win(2, std::nullopt, "Gimp"), win(3, std::nullopt, "mpv")});
  ASSERT_EQ(ids(list), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(list[0].title, "vlc");
}

TEST(WindowList, RanksVideoTitlesThenPlayersThenByArea) {
  std::vector<ShareableWindow> windows = {
      win(1, "Editor", "Gimp", 1920, 1080),                             // other app: 10
      win(2, std::nullopt, "vlc"),                                      // VLC: 6
      win(3, "Cats - YouTube — Mozilla Firefox", "firefox", 800, 600),  // 0
      win(4, "My VIDEO archive", "Gimp", 1000, 700),                    // 0, larger area
      win(5, "clip.mkv", "mpv", 1920, 1080),                            // mpv: 12, after others
      win(6, "Live concert", "Gimp", 300, 200),                         // 0
      win(7, "Page", "Google-chrome", 1000, 800),                       // Chrome: 2
  };
  // Among the titles of rank 0 area decides: 700,000 for window 4, 480,000 for 3 and 60,000 for 6.
  // Window 5 comes last despite its size, because rank is compared before area.
  EXPECT_EQ(ids(listCapturableWindows(windows)), (std::vector<uint32_t>{4, 3, 6, 7, 2, 1, 5}));
}

TEST(WindowList, CutsTitlesRepairsTextAndKeepsTwelve) {
  std::vector<ShareableWindow> windows;
  for (uint32_t i = 0; i < 20; ++i) windows.push_back(win(i, "w", "Gimp"));
  EXPECT_EQ(listCapturableWindows(windows).size(), 12u);
  std::string longTitle;
  // "é" takes two bytes, so a cut by bytes instead of characters would show in the size expected
  // below.
  for (int i = 0; i < 100; ++i) longTitle += "é";
  auto list = listCapturableWindows({win(1, longTitle, "Gimp"), win(2, "bad \xff title", "Gimp")});
  EXPECT_EQ(list[0].title.size(), 160u);  // 80 two-byte characters
  EXPECT_EQ(list[1].title, "bad \xEF\xBF\xBD title");
}

TEST(WindowPick, RequestedWhenListedElseFirst) {
  std::vector<ShareableWindow> windows = {win(1, "a", "Gimp"), win(2, "b", "Gimp")};
  auto options = listCapturableWindows(windows);
  EXPECT_EQ(pickCaptureWindow(2, options, windows)->number, 2u);
  // 99 is in neither list, so the first option is taken.
  EXPECT_EQ(pickCaptureWindow(99, options, windows)->number, options.front().id);
  EXPECT_EQ(pickCaptureWindow(std::nullopt, options, windows)->number, options.front().id);
  // Window 1 still exists, but with no options there is nothing to pick.
  EXPECT_FALSE(pickCaptureWindow(1, {}, windows));
}

TEST(WindowCycle, NextWrapsAndStartsOverWhenTheActiveIsGone) {
  std::vector<WindowOption> options = {{1, "a", "x", 400, 300}, {2, "b", "x", 400, 300}};
  EXPECT_EQ(nextWindowForCycle(1, options), 2u);
  EXPECT_EQ(nextWindowForCycle(2, options), 1u);
  // 7 stands for an active window that has left the list; cycling starts again at the first.
  EXPECT_EQ(nextWindowForCycle(7, options), 1u);
  EXPECT_EQ(nextWindowForCycle(std::nullopt, options), 1u);
  EXPECT_FALSE(nextWindowForCycle(1, {}));
}

TEST(CaptureSize, KeepsProportionsWithinTheBounds) {
  struct Case {
    double w, h;
    CaptureSize size;
  } cases[] = {
      {1920, 1080, {1280, 720}},    {3000, 500, {1280, 212}}, {200, 100, {320, 180}},
      {1280.9, 720.9, {1280, 720}}, {641, 361, {640, 360}},   {1000, 3000, {320, 720}},
      {0, 0, {320, 180}},
  };
  // The fractional case depends on truncation: 1281 x 721 would be scaled by 720/721 and end at
  // 1278 x 720. 641 x 361 needs no scaling and shows the rounding down to even.
  for (const auto& c : cases) {
    // The size is added to the message because the cases share one line, which alone wouldn't tell
    // which one failed.
    EXPECT_EQ(captureSize(c.w, c.h), c.size) << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace vornek::video
