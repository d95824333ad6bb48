/*
 * Builds the three desktop backends, each pairing an access probe with a factory that makes one
 * session's input and capture source. The X11 backend probes display capabilities and captures on
 * its own worker strand. The GNOME Wayland backend shares one compositor remote-desktop session
 * between input and capture, and can end the client session when the compositor does. The
 * synthetic backend always grants access and can draw the recorded pointer position.
 */
#include "app/desktop_backend.hpp"

#include <boost/asio/strand.hpp>

#include "base/log.hpp"
#include "capture/mutter_capture_source.hpp"
#include "capture/synthetic_screen_source.hpp"
#include "capture/x11_capture_source.hpp"
#include "input/mutter_input.hpp"
#include "input/null_input.hpp"
#include "input/x11_input.hpp"
#include "platform/mutter_remote_desktop.hpp"

namespace nimbrel {

namespace asio = boost::asio;

DesktopBackend x11Desktop() {
  DesktopBackend backend;
  backend.kind = DesktopKind::x11;
  backend.access = [] {
    const X11Capabilities caps = probeX11();
    // The X11 probe answers capture and injection separately, so each permission can be missing on
    // its own.
    return DesktopAccess{caps.canCapture(), caps.canInject()};
  };
  backend.makeSession = [](asio::any_io_executor workers) {
    SessionDesktop desktop;
    // Opens the display on first use, on the session's input strand.
    desktop.input = std::make_shared<X11Input>();
    X11CaptureSource::Options capture;
    // The capture's blocking work runs on a strand of the worker pool, one per session, so its
    // calls run in order without holding the io threads.
    capture.blockingExecutor = asio::make_strand(workers);
    desktop.source = std::make_shared<X11CaptureSource>(capture);
    desktop.fallbackMonitors = []() -> std::vector<Monitor> {
      try {
        return x11Monitors();
      } catch (const CaptureError&) {
        return {};
      }
    };
    return desktop;
  };
  return backend;
}

DesktopBackend gnomeWaylandDesktop() {
  DesktopBackend backend;
  backend.kind = DesktopKind::gnomeWayland;
  backend.access = [] {
    std::string problem;
    const bool available = mutterRemoteDesktopAvailable(problem);
    // One availability answer stands for both permissions, since input and capture come through
    // the same compositor session.
    return DesktopAccess{available, available};
  };
  backend.makeSession = [](asio::any_io_executor workers) {
    // One remote-desktop session of the compositor per client session, started on first use.
    auto remote = MutterRemoteDesktop::create();
    SessionDesktop desktop;
    // The same remote session goes to the input and to the capture below, so both act on one
    // compositor session.
    desktop.input = std::make_shared<MutterInput>(MutterInput::Options{remote, {}, 0.4});
    desktop.source = std::make_shared<MutterCaptureSource>(
        MutterCaptureSource::Options{remote, asio::make_strand(workers)});
    // The watcher keeps only a weak reference, so it does not keep the compositor session alive.
    // If that session is already gone, no end listener is set.
    desktop.watchEnd = [weak = std::weak_ptr<MutterRemoteDesktop>(remote)](
                           std::function<void(const std::string&)> endSession) {
      if (auto session = weak.lock()) session->setEndListener(std::move(endSession));
    };
    return desktop;
  };
  return backend;
}

DesktopBackend syntheticDesktop(bool followsCursor) {
  DesktopBackend backend;
  backend.kind = DesktopKind::synthetic;
  backend.access = [] { return DesktopAccess{true, true}; };
  backend.makeSession = [followsCursor](asio::any_io_executor) {
    SessionDesktop desktop;
    auto input = std::make_shared<NullInput>("test");
    SyntheticScreenSource::CursorProvider cursor;
    // The screen asks the recording input for its pointer position; without followsCursor the
    // provider stays empty.
    if (followsCursor) cursor = [input] { return input->position(); };
    // A fixed 1600 by 1000 screen.
    auto source = std::make_shared<SyntheticScreenSource>(1600, 1000, std::move(cursor));
    if (followsCursor) {
      // Each recorded move tells the screen to redraw the pointer. The hook holds the screen
      // weakly, so the input does not keep it alive.
      input->setMoveHook([weak = std::weak_ptr<SyntheticScreenSource>(source)] {
        if (auto screen = weak.lock()) screen->cursorMoved();
      });
    }
    desktop.input = input;
    desktop.source = std::move(source);
    return desktop;
  };
  return backend;
}

}  // namespace nimbrel
