/*
 * Gives the version string that the build defines; compilation stops without one.
 */
#include "base/version.hpp"

#ifndef NIMBREL_VERSION
#error "NIMBREL_VERSION comes from the project's version in the top-level CMakeLists.txt"
#endif

namespace nimbrel {

const char* hostVersion() { return NIMBREL_VERSION; }

}  // namespace nimbrel
