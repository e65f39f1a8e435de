import { describe, expect, it } from 'vitest';
import { formatNumber, formatSeconds, roundHalfUp } from './numbers';

describe('formatSeconds', () => {
  // Expected texts come from the exact binary value of ms / 1000, rounded
  // to thousandths with exact ties toward the larger number.
  it.each([
    [0, '0.000'],
    [4000, '4.000'],
    [10500, '10.500'],
    [1234.5, '1.234'], // 1.2345 is stored just below the half
    [62.5, '0.063'], // 0.0625 is an exact tie
    [0.5, '0.001'], // 0.0005 is stored just above the half
    [1000.5, '1.000'], // 1.0005 is stored just below the half
    [2.5, '0.003'],
    [299.9995, '0.300'],
    [8000.0005, '8.000'],
    [4.4999999999999, '0.004'],
    [0.1 + 0.2, '0.000'],
    [123456789.0625, '123456.789'],
    [1e15 + 0.5, '1000000000000.000'],
    [-62.5, '-0.062'], // a negative tie also goes to the larger number
    [-1234.5, '-1.234'],
    [-0.4, '0.000'],
    [-0, '0.000'],
    [-1500, '-1.500'],
  ])('%s ms gives %s', (ms, text) => {
    expect(formatSeconds(ms)).toBe(text);
  });
});

describe('formatNumber', () => {
  it.each([
    [1.3, '1.3'],
    [2, '2'],
    [30, '30'],
    [29.97, '29.97'],
    [1e21, '1000000000000000000000'],
    [1.5e-7, '0.00000015'],
    [-2.5e-7, '-0.00000025'],
  ])('%s gives %s', (n, text) => {
    expect(formatNumber(n)).toBe(text);
  });
});

describe('roundHalfUp', () => {
  it.each([
    [56.16, 56],
    [99.84, 100],
    [42.55, 43],
    [100.5, 101],
    [-0.5, 0],
    [-1.5, -1],
    [0.49999999999999994, 0], // adding 0.5 first would give 1
    [12345.6, 12346],
    [2 ** 53 + 2, 2 ** 53 + 2],
  ])('%s gives %s', (x, n) => {
    expect(roundHalfUp(x)).toBe(n);
  });
});
