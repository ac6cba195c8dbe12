// k G for up to two P-256 scalars at once, in the eight 64-bit lanes of AVX-512 IFMA registers.
// Two scalars take four lanes each, which sum the generator table's entries for windows 0 to 10, 11
// to 21, 22 to 32 and 33 to 42, so the parts take about a quarter of the steps of the whole, and two
// rounds of sums join them; one scalar takes all eight, runs of five or six windows, and three
// rounds. Constant time in the scalars: every table row is read whole, and each lane's
// choices are masks and register permutes.
#pragma once

#include <cstdint>

#include "sdk/pubkey/eccpoint.h"
#include "sdk/pubkey/p256field.h"

namespace sarvik {

constexpr int kP256LaneScalars = 2;

// The generator table's signed windows, of this many bits: row i holds e 2^(w i) G for e = 1 to
// 2^(w - 1), one row per window of a 256-bit scalar.
constexpr int kP256BaseWidth = 6;
constexpr int kP256BaseWindows = (256 + kP256BaseWidth) / kP256BaseWidth; // 43
constexpr int kP256BaseRow = 1 << (kP256BaseWidth - 1);                   // 32

using P256Jacobian = EccJacobian<P256Field>; // Montgomery form, as p256field's; Z = 0 at infinity

// The generator table laid out for the lanes' selects.
class P256LaneTable;

// True when the CPU has AVX-512 IFMA and the crypto feature mask allows it (now).
bool p256LanesAvailable();

// The lane table from the generator table's affine entries, row by row, each entry x then y in
// Montgomery form and fully reduced; null when it cannot be allocated or the CPU lacks the lanes.
const P256LaneTable *p256LaneTableCreate(const Fe *entries);

// k[i] G for i < count (1 or 2), each k[i] in [1, n - 1] as 32 big-endian bytes.
void p256MulBaseLanes(const P256LaneTable &table, const uint8_t (*k)[32], int count, P256Jacobian *out);

} // namespace sarvik
