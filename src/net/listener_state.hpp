#pragma once

#include <string>

namespace nimbrel {

// Where the local network listener stands: starting, listening, or failed and why.
struct ListenerState {
  enum class Phase { starting, listening, failed };
  Phase phase = Phase::starting;
  std::string problem;  // why it failed, in the system's words

  static ListenerState listening() { return {Phase::listening, {}}; }
  static ListenerState failed(std::string why) { return {Phase::failed, std::move(why)}; }
  bool operator==(const ListenerState&) const = default;
};

// "starting", "listening" or "failed: " and why, as the tray and the log say it.
inline std::string describe(const ListenerState& state) {
  switch (state.phase) {
    case ListenerState::Phase::starting:
      return "starting";
    case ListenerState::Phase::listening:
      return "listening";
    case ListenerState::Phase::failed:
      break;
  }
  return "failed: " + state.problem;
}

}  // namespace nimbrel
