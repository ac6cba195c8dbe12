// The process-wide random generator: one Fortuna generator (AES-256 in counter mode, rekeyed
// after every request) seeded from the operating system's random source on first use and fed
// fresh entropy as it runs. Every key, nonce, IV, padding byte and protocol random of the SDK
// comes from here. Without entropy it produces nothing: draws fail rather than fall back. A child
// process, however made (fork(), _Fork(), clone()) and whenever, rebuilds its copy of the
// generator's lock and takes fresh entropy into its key before its first draw, whichever thread was
// drawing at the fork. The generator holds no lock while fork handlers run, so an application's
// handlers may take their own locks in any order and may draw. It is built before main and never
// destroyed, so fork handlers (registered before or after it), atexit functions and threads that
// outlive main may draw too. One fork cannot be served: one made from a signal handler that
// interrupted a draw (its child may only call async-signal-safe functions anyway).
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;
class StringBuffer;

// Appends n random bytes (n = 0: true at once); false when the output cannot grow or the
// generator cannot be seeded.
[[nodiscard]] bool genRandomBytesDb(unsigned n, DataBuffer &out);
// The same; a failure logs "Failed to generate random bytes.".
[[nodiscard]] bool genRandomBytesDbLog(unsigned n, DataBuffer &out, LogBase &log);
// Fills n bytes; false for a null output (n = 0 is true).
[[nodiscard]] bool genRandomBytes(unsigned n, void *out);
// Appends n random bytes none of which is zero.
[[nodiscard]] bool genRandomNonZeroBytes(unsigned n, DataBuffer &out, LogBase &log);

// One random word; 0 when the generator cannot draw. A caller cannot tell that 0 from a drawn one:
// whatever must not be made without random bytes draws them with genRandomBytes instead.
uint32_t randWord();
// A uniformly distributed value in [low, high]; low when high <= low or the generator cannot draw
// (the same caveat).
unsigned randIntInRange(unsigned low, unsigned high);

// Mixes the given bytes (fresh platform entropy when empty) into the generator and reseeds it;
// the bytes add to the generator's state and never replace it.
[[nodiscard]] bool r250Reseed(const DataBuffer &entropy);

// n random bytes in a binary-to-text encoding ("base64", "hex"... of DataBuffer::encodeToSb),
// appended to out; n = 0 appends the encoding of nothing.
[[nodiscard]] bool genRandomEncoded(unsigned n, const char *encoding, StringBuffer &out);
// Mixes Base64-encoded entropy into the generator ("Failed to import base64 entropy for R250" when
// the text holds none).
[[nodiscard]] bool r250ImportEntropy(const char *base64, LogBase &log);
// Empties out and writes the Base64 of a SHA-256 digest of the generator's state (44 characters);
// the state itself never leaves the generator. The same text until the next draw or reseed.
[[nodiscard]] bool r250ExportEntropy(StringBuffer &out);

// n bytes from the operating system's cryptographic random source.
[[nodiscard]] bool getEntropy(int n, void *out, LogBase &log);

} // namespace sarvik
