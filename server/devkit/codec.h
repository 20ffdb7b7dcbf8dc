#pragma once
// Byte-level pieces of device frames: check bytes, byte order, packed BCD and fixed-width
// decimal numbers. Frames are std::string of raw bytes (8-bit, as they go on the wire).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace devkit {

inline uint8_t Byte(std::string_view bytes, size_t i) { return static_cast<uint8_t>(bytes[i]); }

// Sum of the bytes modulo 256, starting from `init`.
uint8_t Sum8(std::string_view bytes, uint8_t init = 0);
// Exclusive or of the bytes, starting from `init`.
uint8_t Xor8(std::string_view bytes, uint8_t init = 0);
// The inverted sum ~(init + sum of the bytes), the check byte of length-prefixed frames.
inline uint8_t InvertedSum8(std::string_view bytes, uint8_t init = 0) {
    return static_cast<uint8_t>(~Sum8(bytes, init));
}

// Unsigned numbers of `width` bytes (1 to 8) at bytes[pos]; the caller checks the length.
uint64_t ReadBigEndian(std::string_view bytes, size_t pos, size_t width);
uint64_t ReadLittleEndian(std::string_view bytes, size_t pos, size_t width);
// The low `width` bytes of a value, appended to `out`.
void PutBigEndian(std::string& out, uint64_t value, size_t width);
void PutLittleEndian(std::string& out, uint64_t value, size_t width);

// Two decimal digits per byte, high nibble first, bytes in the given order. A nibble above 9 (a
// device that sent no BCD) shows as '?'.
std::string BcdDigits(std::string_view bytes);
// Two decimal digits per byte, low nibble first, bytes from the last to the first (numbers a
// device keeps least significant digit first); "0" for no bytes.
std::string BcdDigitsReversed(std::string_view bytes);
// The last 2 × width decimal digits of a number, packed two per byte, most significant first.
std::string NumberToPackedBcd(uint64_t value, size_t width);

// A big-endian number of `width` bytes at bytes[pos] divided by ten to the power of the byte that
// follows it (the devices' "value, decimals" pairs); 0 when the bytes are not all there.
double ScaledNumber(std::string_view bytes, size_t pos, size_t width);
// Appends value × 10^decimals, rounded half away from zero, as `width` big-endian bytes (two's
// complement for a negative value) followed by the decimals byte.
void PutScaled(std::string& out, double value, uint8_t decimals, size_t width);

// A frame of length-prefixed devices: [length][header][data][8-bit sum of every byte before it],
// the length counting the whole frame.
std::string SumFrame(std::string_view header, std::string_view data);

// A number as exactly `width` decimal digits, zero-padded on the left; the low digits when it
// has more.
std::string FixedDigits(uint64_t value, size_t width);
// The value of a text of decimal digits (leading blanks skipped, reading stops at the first
// non-digit); false when it has no digit or does not fit 64 bits.
bool ParseDigits(std::string_view text, uint64_t& value);

}  // namespace devkit
