// The dial's angle rule, as the gauge (dial/dial_angle.cpp) has it, number format for number
// format: the speeds truncated toward zero, their difference held as a 32-bit float, the step
// (difference / 10) added in double precision, rounded to the nearest whole degree with an
// exact half going to the even neighbour, and 360 taken off once above 360.

const INT32_MIN = -2147483648;
const INT32_MAX = 2147483647;
const STEP_DIVISOR = 10;
const WRAP_THRESHOLD = 360;

// A speed whose truncation toward zero fits 32 bits (false for NaN as well).
function truncatesTo32Bits(speed) {
  return speed > INT32_MIN - 1 && speed < INT32_MAX + 1;
}

// Rounds to the nearest whole number, an exact half to the even one (the processor's default
// rounding, which the gauge uses). Math.round would take a half upward.
export function roundHalfToEven(value) {
  const below = Math.floor(value);
  const fraction = value - below;  // exact for every double
  if (fraction < 0.5) return below;
  if (fraction > 0.5) return below + 1;
  return below % 2 === 0 ? below : below + 1;
}

// One cycle's move of the angle (a whole number of degrees) from the two speeds.
export function nextDialAngle(angle, speed1, speed2) {
  // A speed that is not a number or lies outside the 32-bit range moves nothing.
  if (typeof speed1 !== "number" || typeof speed2 !== "number") return angle;
  if (!truncatesTo32Bits(speed1) || !truncatesTo32Bits(speed2)) return angle;
  // The difference of two 32-bit whole numbers is exact in a double; then it is held as a
  // 32-bit float, which rounds differences beyond 2^24.
  const difference = Math.fround(Math.trunc(speed2) - Math.trunc(speed1));
  const step = difference / STEP_DIVISOR;
  let next = roundHalfToEven(angle + step);
  if (next > WRAP_THRESHOLD) next -= WRAP_THRESHOLD;
  // Whole turns are dropped rather than leaving the 32-bit range (the remainder keeps the
  // sign of the angle, as C's fmod does).
  if (next < INT32_MIN || next > INT32_MAX) next %= WRAP_THRESHOLD;
  return next | 0;  // also makes -0 a plain 0
}
