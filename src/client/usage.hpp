#pragma once

#include "base/program_help.hpp"

namespace nimbrel {

// What `nimbrel-client --help` and its manual page say.
const ProgramHelp& clientHelp();

}  // namespace nimbrel
