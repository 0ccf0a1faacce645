// Which byte of a buffer the trace shows in a pixel column.
#pragma once

#include <cstdint>

// trunc((column / width) * size), the quotient and the product each rounded
// to a 64-bit significand, halves to even, as the 80-bit extended format
// computes them; exact integer arithmetic, so the same on every platform
// (whatever long double is there). For 0 <= column < width and size > 0 it
// lies in [0, size - 1]; a column outside the box, or a size of 0 or less,
// gives 0.
std::int32_t TraceColumnByte(int column, int width, std::int32_t size);
