#include "app/desktop_choice.hpp"

#include <gtest/gtest.h>

#include "app/desktop_backend.hpp"
#include "input/null_input.hpp"

namespace nimbrel {
namespace {

// A Wayland session is never shared through Xwayland (only X applications would show): GNOME
// through its remote-desktop service, anything else not at all unless a dry run is asked for.
TEST(DesktopChoice, WaylandThroughGnomeOnlyX11OtherwiseTheSyntheticScreenLast) {
  struct Case {
    DesktopProbe probe;
    DesktopKind kind;
    std::string lineStart;
  };
  const std::string noService = "the session bus has no org.gnome.Mutter.RemoteDesktop";
  const Case cases[] = {
      {{true, std::nullopt, std::nullopt, ":0", false}, DesktopKind::gnomeWayland,
       "Sharing this GNOME Wayland desktop through its remote-desktop service."},
      // Xwayland's display opens, but the desktop is not GNOME: refused, with what to do.
      {{true, noService, std::nullopt, ":0", false}, DesktopKind::unsupported,
       "This Wayland desktop can't be shared (" + noService + "). Nimbrel shares GNOME on "
       "Wayland and X11 desktops"},
      {{true, noService, std::nullopt, ":0", true}, DesktopKind::synthetic, ""},
      {{false, noService, std::nullopt, ":1", false}, DesktopKind::x11,
       "Sharing the X11 desktop on display :1."},
      {{false, std::nullopt, "no X display is set (DISPLAY is empty)", "", false},
       DesktopKind::synthetic,
       "Starting the dry run with the synthetic screen: no X display is set (DISPLAY is empty)."},
      {{false, std::nullopt, std::nullopt, ":0", true}, DesktopKind::synthetic, ""},
  };
  for (const Case& c : cases) {
    const DesktopChoice choice = chooseDesktop(c.probe);
    EXPECT_EQ(choice.kind, c.kind) << c.lineStart;
    EXPECT_EQ(choice.line.substr(0, c.lineStart.size()), c.lineStart);
    if (c.lineStart.empty()) {
      EXPECT_EQ(choice.line, "");
    }
  }
  // The refusal says how to try anyway.
  EXPECT_NE(chooseDesktop(cases[1].probe).line.find("--dry-run"), std::string::npos);
}

// The dry run's screen follows the pointer. A move is applied on the input thread while the
// streamer looks on its own: the screen announces the frame once the move holds, so a look
// that came too early is followed by one at once, not a frame interval later.
TEST(SyntheticDesktop, APointerMoveIsAnnouncedOnceTheSquareHasFollowed) {
  const SessionDesktop desktop = syntheticDesktop(true).makeSession({});
  ASSERT_TRUE(desktop.source->announcesFrames());
  desktop.source->latest();  // the first frame, square at the start
  std::vector<std::vector<Rect>> announced;
  desktop.source->setFrameListener([&] { announced.push_back(desktop.source->latest()->dirty); });
  auto& input = dynamic_cast<NullInput&>(*desktop.input);
  input.move(400, 300);
  ASSERT_EQ(announced.size(), 1u);
  ASSERT_FALSE(announced[0].empty());  // the frame the listener took shows the move
  EXPECT_EQ(announced[0].front(), (Rect{400, 300, 120, 120}));
  // The sliding square of a plain dry run has nobody to follow and announces nothing.
  EXPECT_FALSE(syntheticDesktop(false).makeSession({}).source->announcesFrames());
}

}  // namespace
}  // namespace nimbrel
