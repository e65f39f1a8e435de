// Number texts for FFmpeg arguments and subtitle documents. Rounding works on
// the exact binary value of a double, so results never depend on how a
// library happens to print intermediate decimals.

/** Nearest integer to the exact value of `x`, halves upward. */
export function roundHalfUp(x: number): number {
  if (!Number.isFinite(x)) return x;
  const floor = Math.floor(x);
  // The fractional part of a double is itself exactly representable.
  return x - floor >= 0.5 ? floor + 1 : floor;
}

/** `x` as `mantissa × 2^exponent`, both exact. */
function binaryParts(x: number): { mantissa: bigint; exponent: number } {
  const view = new DataView(new ArrayBuffer(8));
  view.setFloat64(0, x);
  const high = view.getUint32(0);
  const low = view.getUint32(4);
  const biasedExponent = (high >>> 20) & 0x7ff;
  let mantissa = (BigInt(high & 0xfffff) << 32n) | BigInt(low);
  let exponent = -1074;
  if (biasedExponent !== 0) {
    mantissa |= 1n << 52n;
    exponent = biasedExponent - 1075;
  }
  if (high >>> 31) mantissa = -mantissa;
  return { mantissa, exponent };
}

function floorDiv(n: bigint, d: bigint): bigint {
  const q = n / d;
  return n % d !== 0n && n < 0n !== d < 0n ? q - 1n : q;
}

/** round(x × 1000), halves toward the larger number, on the exact value of x. */
function thousandths(x: number): bigint {
  const { mantissa, exponent } = binaryParts(x);
  const scaled = mantissa * 1000n;
  if (exponent >= 0) return scaled << BigInt(exponent);
  const divisor = 1n << BigInt(-exponent);
  return floorDiv(2n * scaled + divisor, 2n * divisor);
}

function fixedThousandths(count: bigint): string {
  const negative = count < 0n;
  const magnitude = negative ? -count : count;
  const whole = magnitude / 1000n;
  const fraction = (magnitude % 1000n).toString().padStart(3, '0');
  return `${negative ? '-' : ''}${whole}.${fraction}`;
}

/**
 * Milliseconds as seconds with exactly three decimals. The double
 * `ms / 1000` is rounded to thousandths from its exact value, exact ties
 * going up: 1234.5 gives "1.234" (1.2345 is stored just below the half),
 * 62.5 gives "0.063" (0.0625 is an exact tie).
 */
export function formatSeconds(ms: number): string {
  if (!Number.isFinite(ms)) return String(ms);
  // Whole milliseconds are exact already; skip the big-integer work.
  if (Number.isSafeInteger(ms)) {
    const magnitude = Math.abs(ms);
    const fraction = String(magnitude % 1000).padStart(3, '0');
    return `${ms < 0 ? '-' : ''}${Math.floor(magnitude / 1000)}.${fraction}`;
  }
  return fixedThousandths(thousandths(ms / 1000));
}

/** Shortest plain decimal text of a number: 1.3 → "1.3", 30 → "30". */
export function formatNumber(n: number): string {
  const shortest = String(n);
  if (!Number.isFinite(n) || !/e/i.test(shortest)) return shortest;
  // Expand exponent notation into plain digits, keeping the shortest digits.
  const match = /^(-?)(\d)(?:\.(\d+))?e([+-]\d+)$/.exec(shortest);
  if (!match) return shortest;
  const [, sign = '', lead = '', rest = '', exponentText = '0'] = match;
  const digits = lead + rest;
  const pointAt = 1 + Number(exponentText);
  if (pointAt <= 0) return `${sign}0.${'0'.repeat(-pointAt)}${digits}`;
  if (pointAt >= digits.length) return sign + digits + '0'.repeat(pointAt - digits.length);
  return `${sign}${digits.slice(0, pointAt)}.${digits.slice(pointAt)}`;
}
