#include "trace_column.h"

namespace {

// A 128-bit unsigned value in two halves: enough for a 96-bit quotient and
// a 64-by-32-bit product, in plain 64-bit arithmetic.
struct U128 {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
};

int BitLength(U128 v) {
  int n = 0;
  for (std::uint64_t w = v.hi ? v.hi : v.lo; w; w >>= 1) ++n;
  return v.hi ? n + 64 : n;
}

U128 ShiftRight(U128 v, int n) {  // 0 <= n < 128
  if (n == 0) return v;
  if (n >= 64) return {0, v.hi >> (n - 64)};
  return {v.hi >> n, (v.lo >> n) | (v.hi << (64 - n))};
}

bool AnyLowBit(U128 v, int n) {  // any of the n lowest bits set; 0 <= n < 128
  if (n <= 0) return false;
  if (n >= 64) return v.lo != 0 || (v.hi & ((std::uint64_t{1} << (n - 64)) - 1)) != 0;
  return (v.lo & ((std::uint64_t{1} << n) - 1)) != 0;
}

// v (plus a nonzero tail below it when `inexact`) rounded to 64 significant
// bits, halves to even: the significand, with the value significand * 2^shift.
std::uint64_t RoundTo64Bits(U128 v, bool inexact, int& shift) {
  const int drop = BitLength(v) - 64;
  if (drop <= 0) {  // fits; callers pass inexact values only when longer
    shift = 0;
    return v.lo;
  }
  std::uint64_t m = ShiftRight(v, drop).lo;
  const bool half = AnyLowBit(ShiftRight(v, drop - 1), 1);
  const bool sticky = inexact || AnyLowBit(v, drop - 1);
  shift = drop;
  if (half && (sticky || (m & 1))) {
    if (++m == 0) {  // carried out of the 64 bits: 2^64 is 2^63 * 2
      m = std::uint64_t{1} << 63;
      ++shift;
    }
  }
  return m;
}

}  // namespace

std::int32_t TraceColumnByte(int column, int width, std::int32_t size) {
  if (column <= 0 || column >= width || size <= 0) return 0;
  const auto i = static_cast<std::uint64_t>(column);
  const auto w = static_cast<std::uint64_t>(width);

  // column * 2^96 / width, 32 bits at a time (each remainder is below width,
  // below 2^31, so shifting it by 32 stays within 64 bits).
  const std::uint64_t q1 = (i << 32) / w, r1 = (i << 32) % w;
  const std::uint64_t q2 = (r1 << 32) / w, r2 = (r1 << 32) % w;
  const std::uint64_t q3 = (r2 << 32) / w, r3 = (r2 << 32) % w;
  int qShift = 0;  // quotient = q * 2^(qShift - 96)
  const std::uint64_t q = RoundTo64Bits({q1, (q2 << 32) | q3}, r3 != 0, qShift);

  // q * size, exactly: at most 64 + 31 bits.
  const auto s = static_cast<std::uint64_t>(size);
  const std::uint64_t low = (q & 0xffffffffu) * s, high = (q >> 32) * s;
  const std::uint64_t lo = low + (high << 32);
  const U128 product{(high >> 32) + (lo < low ? 1 : 0), lo};
  int pShift = 0;  // product = p * 2^(pShift + qShift - 96)
  const std::uint64_t p = RoundTo64Bits(product, false, pShift);

  // Below size, so the binary point always lies inside p's 64 bits.
  const int point = 96 - qShift - pShift;
  if (point >= 64) return 0;
  return static_cast<std::int32_t>(p >> point);
}
