#pragma once

#include "base/program_help.hpp"

namespace nimbrel::cloud {

// What `nimbrel-cloud --help` and its manual page say.
const ProgramHelp& cloudHelp();

}  // namespace nimbrel::cloud
