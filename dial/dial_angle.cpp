#include "dial/dial_angle.h"

#include <cmath>
#include <cstdint>
#include <limits>

std::int32_t dialAngle = 0;

namespace {

constexpr double StepDivisor = 10.0;
constexpr double WrapThreshold = 360.0;
constexpr double Int32Min = static_cast<double>(std::numeric_limits<std::int32_t>::min());
constexpr double Int32Max = static_cast<double>(std::numeric_limits<std::int32_t>::max());

// The value as stored in a variable of its own type. x87 arithmetic (GCC's default for 32-bit
// x86) keeps floating-point values in 80-bit registers and casts round nothing, so a float or
// double formed in a register can carry more precision than its type; a store through a
// volatile object rounds it to the type's own format, whatever the compiler's float mode.
template <typename T>
T roundedTo(T value) {
  volatile T stored = value;
  return stored;
}

// A speed the angle rule can use: a number whose truncation toward zero fits 32 bits.
bool truncatesTo32Bits(double speed) {
  return speed > Int32Min - 1.0 && speed < Int32Max + 1.0;  // false for NaN as well
}

}  // namespace

std::int32_t nextDialAngle(std::int32_t angle, double speed1, double speed2) {
  // A speed that is not a number or lies outside the 32-bit range cannot come from a
  // propeller; such a reading moves nothing, rather than flinging the blades round.
  if (!truncatesTo32Bits(speed1) || !truncatesTo32Bits(speed2)) return angle;

  const std::int32_t whole1 = static_cast<std::int32_t>(speed1);  // toward zero
  const std::int32_t whole2 = static_cast<std::int32_t>(speed2);
  // The difference is formed in 64 bits (two 32-bit values can differ by more than 32 bits
  // hold) and then held as a 32-bit float, which rounds only differences beyond 2^24. Left in
  // an x87 register it would keep all its digits and land on another whole degree.
  const float difference = roundedTo(
      static_cast<float>(static_cast<std::int64_t>(whole2) - static_cast<std::int64_t>(whole1)));
  // The step and the sum are held as doubles too. For these inputs the wider x87 result would
  // round to the same whole degree (the sum is a whole number plus tenths, and a half is exact
  // in both formats), but the stores keep every build on the same double arithmetic.
  const double step = roundedTo(static_cast<double>(difference) / StepDivisor);

  // nearbyint rounds in the current mode: to nearest, an exact half to the even neighbour.
  double next = std::nearbyint(roundedTo(static_cast<double>(angle) + step));
  if (next > WrapThreshold) next -= WrapThreshold;

  // After days of turning one way the angle would leave the 32-bit range. A whole number of
  // turns (multiples of 360) looks the same on screen, so drop them instead of overflowing.
  if (next < Int32Min || next > Int32Max) next = std::fmod(next, WrapThreshold);
  return static_cast<std::int32_t>(next);
}

void updateDialAngle(const LinkSnapshot& snapshot) {
  dialAngle = nextDialAngle(dialAngle, snapshot.speed1, snapshot.speed2);
}
