/*
 * Sends a remote user's pointer, keyboard, text and clipboard to a GNOME desktop through a Mutter
 * remote-desktop session (options_.desktop). High-level calls go through InputSynthesis, which has
 * this object as its event sink and hands low-level events back to the motion, wheel, KeyRef key
 * and mediaKey methods. Those methods forward the events to the session. The keyboard layout is
 * fetched lazily and retried every 5 seconds while it is missing. Characters the layout lacks
 * collect in left_ and are logged once per key or text call. MutterError is caught and logged, and
 * a repeated identical problem is logged only once.
 */
#include "input/mutter_input.hpp"

#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cmath>

#include "base/log.hpp"
#include "input/characters.hpp"
#include "input/wayland_keymap.hpp"
#include "platform/mutter_remote_desktop.hpp"

namespace nimbrel {

namespace {

// Linux input event codes (linux/input-event-codes.h).
constexpr std::uint32_t kButtonLeft = 0x110;
constexpr std::uint32_t kButtonRight = 0x111;
constexpr std::uint32_t kButtonMiddle = 0x112;
constexpr std::uint32_t kCapsLockKeysym = 0xffe5;
// XKB keycodes are evdev codes plus 8.
constexpr std::uint32_t kXkbOffset = 8;

// Maps the button to its Linux input code for Mutter's pointer button call.
std::uint32_t evdevButton(MouseButton button) {
  switch (button) {
    case MouseButton::left: return kButtonLeft;
    case MouseButton::right: return kButtonRight;
    case MouseButton::middle: return kButtonMiddle;
  }
  // Reached only for a value outside the enum, which then acts as a left click.
  return kButtonLeft;
}

}  // namespace

MutterInput::MutterInput(Options options) : options_(std::move(options)) {
  InputSynthesis::Options synthesis;
  synthesis.doubleClickInterval = options_.doubleClickInterval;
  // Synthesis asks this object's layout for each character it types. The lambda captures this, and
  // synthesis_ is owned by this object, so the lambda cannot outlive it.
  synthesis.layout = [this](char32_t c) { return layoutKey(c); };
  InputEventSink& sink = *this;
  synthesis_ = std::make_unique<InputSynthesis>(sink, synthesis);
}

MutterInput::~MutterInput() = default;

// problemLock_ serialises callers. Only a change of problem is logged, so a dead session failing
// on every event writes one line until a different error comes in between.
void MutterInput::report(const std::string& problem) {
  const std::lock_guard guard(problemLock_);
  if (problem == lastProblem_) return;
  lastProblem_ = problem;
  logLine(LogLevel::error, "Couldn't send input to the desktop: " + problem);
}

// Only MutterError is swallowed and reported; any other exception propagates to the caller.
template <typename Work>
void MutterInput::guarded(Work work) {
  try {
    work();
  } catch (const MutterError& error) {
    report(error.what());
  }
}

// Returns nullopt while no keymap is known, and synthesis then sends keysyms. If a connect at time
// t fails, calls before t+5s return at once without trying again.
std::optional<LayoutKey> MutterInput::layoutKey(char32_t c) {
  const auto now = std::chrono::steady_clock::now();
  if (!keymap_ && now >= nextKeymapTry_) {
    // A headless seat may have no keyboard yet: tried again a while later.
    nextKeymapTry_ = now + std::chrono::seconds(5);
    try {
      keymap_ = WaylandKeymap::connect(options_.waylandDisplay);
    } catch (const std::exception& error) {
      logLine(LogLevel::warning, std::string("The desktop's keyboard layout is unknown (") + error.what() +
              "); text goes out as key symbols.");
    }
  }
  if (!keymap_) return std::nullopt;
  return keymap_->lookup(c);
}

Point MutterInput::position() { return options_.desktop->pointer(); }
Point MutterInput::pointer() { return options_.desktop->pointer(); }

void MutterInput::setPointerListener(PointerListener listener) {
  options_.desktop->setPointerListener(std::move(listener));
}

void MutterInput::move(double x, double y) {
  guarded([&] { synthesis_->move(x, y); });
}

void MutterInput::button(MouseButton button, bool down) {
  guarded([&] { synthesis_->button(button, down); });
}

void MutterInput::scroll(double dx, double dy) {
  guarded([&] { synthesis_->scroll(dx, dy); });
}

void MutterInput::key(const std::string& name, const std::vector<std::string>& mods,
                      const std::string& action) {
  guarded([&] {
    // The keymap is refreshed before synthesis looks up keys in it.
    if (keymap_) keymap_->refresh();
    synthesis_->key(name, mods, action);
  });
  // This runs outside guarded, so characters gathered before a MutterError are still reported.
  reportLeftOut();
}

void MutterInput::text(const std::string& text) {
  guarded([&] {
    if (keymap_) keymap_->refresh();
    // Clears characters left over from an earlier call, so the warning counts only this text.
    left_.clear();
    // Caps Lock would turn the case of every letter typed from its key: set aside meanwhile.
    const bool capsLock = options_.desktop->capsLock() &&
                          (!keymap_ || keymap_->hasKeysym(kCapsLockKeysym));
    auto toggleCapsLock = [this] {
      options_.desktop->keysym(kCapsLockKeysym, true);
      options_.desktop->keysym(kCapsLockKeysym, false);
    };
    // Caps Lock is toggled off only when the desktop reports it on and the layout has its key, or
    // when the layout is unknown.
    if (capsLock) toggleCapsLock();
    // The destructor turns Caps Lock back on even when synthesis_->text throws, because the scope
    // unwinds before guarded catches the error.
    struct Restore {
      bool on;
      std::function<void()> toggle;
      ~Restore() {
        if (!on) return;
        try {
          toggle();
        } catch (const MutterError&) {
          // The session is gone, and its Caps Lock with it.
        }
      }
    } restore{capsLock, toggleCapsLock};
    synthesis_->text(text);
  });
  reportLeftOut();
}

// Reports every missing character in one warning. For example, two of them produce "Couldn't type
// 2 characters …" followed by their UTF-8.
void MutterInput::reportLeftOut() {
  if (!left_.empty()) {
    logLine(LogLevel::warning, "Couldn't type " + std::to_string(left_.size()) +
            (left_.size() == 1 ? " character" : " characters") +
            " that the desktop's keyboard layout lacks (GNOME on Wayland types only the characters "
            "of its active layout): " + encodeUtf8(left_));
    left_.clear();
  }
}

// On failure the problem is reported and an empty string is returned, so an unreadable clipboard
// reads as empty.
std::string MutterInput::getClip() {
  try {
    return options_.desktop->readClipboard();
  } catch (const MutterError& error) {
    report(error.what());
    return {};
  }
}

void MutterInput::setClip(const std::string& text) {
  guarded([&] { options_.desktop->offerClipboard(text); });
}

void MutterInput::releaseAll() {
  guarded([&] { synthesis_->releaseAll(); });
}

// The button held during the move is not needed, because Mutter tracks pressed buttons itself.
void MutterInput::motion(Point to, std::optional<MouseButton>) {
  options_.desktop->movePointer(to);
}

void MutterInput::button(MouseButton button, bool down, int) {
  // The compositor counts clicks itself, from the timing of the presses.
  options_.desktop->pointerButton(evdevButton(button), down);
}

void MutterInput::wheel(int vertical, int horizontal) {
  // Positive steps scroll down or right.
  if (vertical != 0) options_.desktop->scrollDiscrete(0, -vertical);
  if (horizontal != 0) options_.desktop->scrollDiscrete(1, -horizontal);
}

void MutterInput::key(KeyRef key, bool down, std::uint32_t) {
  if (key.kind == KeyRef::Kind::keycode) {
    // XKB keycode 38 becomes evdev code 30. Values below the offset have no evdev code and are
    // dropped.
    if (key.value >= kXkbOffset) options_.desktop->keycode(key.value - kXkbOffset, down);
    return;
  }
  // The compositor finds a key for a keysym in its active layout, and types nothing otherwise.
  if (keymap_ && !keymap_->hasKeysym(key.value)) {
    if (down) {
      // Keysyms from 0x1000000 upward carry a Unicode code point offset by 0x1000000. Others go
      // through xkb_keysym_to_utf32, which returns 0 for keysyms that have no character.
      const std::uint32_t c = key.value >= 0x1000000 ? key.value - 0x1000000
                                                     : xkb_keysym_to_utf32(key.value);
      // Recorded only on press, so each missing key counts once.
      if (c != 0) left_.push_back(static_cast<char32_t>(c));
    }
    return;
  }
  options_.desktop->keysym(key.value, down);
}

// Sends press and release together as a single tap.
void MutterInput::mediaKey(Keysym keysym) {
  options_.desktop->keysym(keysym, true);
  options_.desktop->keysym(keysym, false);
}

}  // namespace nimbrel
