#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// The text of the oldest error in this thread's OpenSSL error queue (the one closest to the
// cause), or `fallback` when the queue is empty. The queue is emptied, so that a later failure
// does not report this one.
std::string openSslError(std::string_view fallback);

}  // namespace nimbrel
