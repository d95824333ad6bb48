#pragma once

#include <optional>
#include <string>

namespace nimbrel::platform {

// Why the X display that a toolkit would open now cannot be opened ("cannot open display :9",
// say), or nothing when it opens. Keeps callers that only need the answer away from xcb.
std::optional<std::string> displayProblem();

}  // namespace nimbrel::platform
