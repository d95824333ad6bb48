#pragma once

// Transitional: Base64, hexadecimal and the secure random source live in base/encoding.hpp and
// base/random.hpp. This header stays only while app/pairing_link.cpp,
// client/pairing_target.cpp and tests/app/pairing_link_test.cpp include it (and reach
// randomBytes through it); remove it, and "base64" from tests/layering_test.py, once they
// include base's headers themselves.

#include "base/encoding.hpp"
#include "base/random.hpp"
