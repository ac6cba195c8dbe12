// k G for up to two P-256 scalars at once, in the eight 64-bit lanes of AVX-512 IFMA registers.
// Two scalars take four lanes each, which sum the generator table's entries for windows 0 to 9, 10
// to 18, 19 to 27 and 28 to 36, so the parts take about a quarter of the steps of the whole, and two
// rounds of sums join them; one scalar takes all eight, runs of four or five windows, and three
// rounds. Constant time in the scalars: every table row is read whole, and each lane's
// choices are masks and register permutes.
#pragma once

#include <cstdint>

#include "sdk/pubkey/eccpoint.h"
#include "sdk/pubkey/p256field.h"

namespace sarvik {

constexpr int kP256LaneScalars = 2;

using P256Jacobian = EccJacobian<P256Field>; // Montgomery form, as p256field's; Z = 0 at infinity

// The table of e 2^(7 i) G (i < 37 rows, e = 1 to 64) laid out for the lanes' selects.
class P256LaneTable;

// True when the CPU has AVX-512 IFMA and the crypto feature mask allows it (now).
bool p256LanesAvailable();

// The lane table from the generator table's affine entries, row by row, each entry x then y in
// Montgomery form and fully reduced; null when it cannot be allocated or the CPU lacks the lanes.
const P256LaneTable *p256LaneTableCreate(const Fe *entries);

// k[i] G for i < count (1 or 2), each k[i] in [1, n - 1] as 32 big-endian bytes.
void p256MulBaseLanes(const P256LaneTable &table, const uint8_t (*k)[32], int count, P256Jacobian *out);

} // namespace sarvik
