#pragma once

#include "base/program_help.hpp"

namespace nimbrel {

// What `nimbrel --help` and its manual page say.
const ProgramHelp& hostHelp();

}  // namespace nimbrel
