// Letters and decimal digits of the Basic Multilingual Plane, the characters of Avro names.
#pragma once

#include <cstdint>

namespace morlisk::avrojson {

// Whether the code point is a letter (general category L) of the plane.
bool IsLetter(uint32_t rune);
// Whether the code point is a decimal digit (general category Nd) of the plane.
bool IsDigit(uint32_t rune);

}  // namespace morlisk::avrojson
