/*
 * Opens an XCB connection to an X display and keeps the chosen screen. Failures throw X11Error
 * with a readable reason: no DISPLAY, an unreachable server or a missing screen. Small helpers
 * check whether an extension is present, make a round trip to the server and intern atoms.
 * displayProblem opens and drops a connection only to report why the display cannot be used.
 */
#include "platform/x11_connection.hpp"

#include <cstdlib>
#include <cstring>

#include "platform/display_problem.hpp"

namespace nimbrel {
namespace {

// Turns xcb_connection_has_error codes into phrases for the log; any code not listed reads as a
// refusal.
const char* connectionErrorText(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "the socket or stream failed";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "an extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "a request was too long";
    case XCB_CONN_CLOSED_PARSE_ERR: return "the display name could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the screen does not exist";
    default: return "the server refused the connection";
  }
}

}  // namespace

std::string currentDisplayName() {
  const char* name = std::getenv("DISPLAY");
  // An unset DISPLAY gives the empty string, which the constructor treats as having no display.
  return name ? name : "";
}

X11Connection::X11Connection(const std::string& display)
    : name_(display.empty() ? currentDisplayName() : display) {
  if (name_.empty()) throw X11Error("no X display is set (DISPLAY is empty)");
  int screenNumber = 0;
  // xcb_connect returns a connection object even when it fails, so the result is checked with
  // xcb_connection_has_error and still has to be disconnected.
  connection_ = xcb_connect(name_.c_str(), &screenNumber);
  if (const int code = xcb_connection_has_error(connection_); code != 0) {
    xcb_disconnect(connection_);
    throw X11Error("couldn't open the X display " + name_ + ": " + connectionErrorText(code));
  }
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  // screenNumber comes from the display name (":0.1" gives 1), and the iterator moves that many
  // times; if the server lists fewer screens, rem reaches 0.
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(connection_);
    throw X11Error("the X display " + name_ + " has no screen " + std::to_string(screenNumber));
  }
  screen_ = screens.data;
  screenNumber_ = screenNumber;
}

X11Connection::~X11Connection() { xcb_disconnect(connection_); }

bool X11Connection::hasExtension(xcb_extension_t* extension) const {
  const auto* data = xcb_get_extension_data(connection_, extension);
  return data != nullptr && data->present != 0;
}

// Waiting for the GetInputFocus reply means the server has handled every request sent before it;
// the reply itself is thrown away.
void X11Connection::sync() const {
  XcbReply<xcb_get_input_focus_reply_t> reply(
      xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

// With only_if_exists set to 0 the server creates the atom if it is new; a failed request has no
// reply and gives XCB_ATOM_NONE.
xcb_atom_t X11Connection::atom(const char* name) const {
  XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection_,
      xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
      nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace nimbrel

namespace nimbrel::platform {

std::optional<std::string> displayProblem() {
  try {
    // A connection to the default display that is built only to test it and then destroyed;
    // getting past this line means the display opened.
    const X11Connection display;
  } catch (const X11Error& error) {
    return error.what();
  }
  return std::nullopt;
}

}  // namespace nimbrel::platform
