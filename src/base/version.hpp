#pragma once

namespace nimbrel {

// The host's version: the project's version in the top-level CMakeLists.txt, which the
// packages and --version also carry.
const char* hostVersion();

}  // namespace nimbrel
