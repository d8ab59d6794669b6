/*
 * Turns one float into the bytes of a stream sample and back, steered only by the flags and sizes
 * in the stream's description. Both directions pass through a 64-bit word: encoding builds the
 * number there and lays its bytes out in stream order, decoding gathers the bytes and then undoes
 * alignment and sign. No state is kept, so calls are independent.
 */
#include "sim/SampleCodec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace parv::platform::sim::detail {

UInt32 sampleBytes(const AudioStreamBasicDescription &f)
{
    // A non-interleaved frame holds one channel per buffer. Packed 24-bit stereo has 6 bytes per
    // frame, so 6 / 2 = 3; zero channels give 0 instead of a division by zero.
    const UInt32 perBuffer = (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) ? 1 : f.mChannelsPerFrame;
    return perBuffer ? f.mBytesPerFrame / perBuffer : 0;
}

namespace {

bool bigEndian(const AudioStreamBasicDescription &f)
{
    return (f.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0;
}

// Container bytes in the stream's byte order from a little-endian value.
void put(std::uint64_t value, UInt32 bytes, bool big, std::uint8_t *out)
{
    for (UInt32 i = 0; i < bytes; ++i)
        out[big ? bytes - 1 - i : i] = std::uint8_t(value >> (8 * i));
}

std::uint64_t get(const std::uint8_t *in, UInt32 bytes, bool big)
{
    std::uint64_t value = 0;
    for (UInt32 i = 0; i < bytes; ++i)
        value |= std::uint64_t(in[big ? bytes - 1 - i : i]) << (8 * i);
    return value;
}

} // namespace

void encodeSample(const AudioStreamBasicDescription &f, float value, std::uint8_t *out)
{
    const UInt32 bytes = sampleBytes(f);
    const bool big = bigEndian(f);
    if (f.mFormatFlags & kAudioFormatFlagIsFloat) {
        if (bytes == 8) {
            const double d = value;
            std::uint64_t bits;
            std::memcpy(&bits, &d, 8);
            put(bits, 8, big, out);
        } else {
            std::uint32_t bits;
            std::memcpy(&bits, &value, 4);
            put(bits, 4, big, out);
        }
        return;
    }
    const UInt32 validBits = f.mBitsPerChannel;
    // NaN and both infinities become 0, not full scale.
    const double clamped = std::clamp(double(std::isfinite(value) ? value : 0.0f), -1.0, 1.0);
    // The scale is one below the decoder's divisor so that +1.0 fits: 16 bits give 32767, which
    // reads back as 32767 / 32768.
    const std::int64_t code = std::llround(clamped * double((std::int64_t(1) << (validBits - 1)) - 1));
    // Cuts the sign extension above the valid bits: -1 in 24 bits becomes 0xFFFFFF.
    std::uint64_t word = std::uint64_t(code) & ((std::uint64_t(1) << validBits) - 1);
    if ((f.mFormatFlags & kAudioFormatFlagIsAlignedHigh) && validBits < 8 * bytes)
        word <<= (8 * bytes - validBits);
    put(word, bytes, big, out);
}

float decodeSample(const AudioStreamBasicDescription &f, const std::uint8_t *in)
{
    const UInt32 bytes = sampleBytes(f);
    const std::uint64_t word = get(in, bytes, bigEndian(f));
    if (f.mFormatFlags & kAudioFormatFlagIsFloat) {
        if (bytes == 8) {
            double d;
            std::memcpy(&d, &word, 8);
            return float(d);
        }
        const std::uint32_t bits = std::uint32_t(word);
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }
    const UInt32 validBits = f.mBitsPerChannel;
    std::uint64_t code = word;
    if ((f.mFormatFlags & kAudioFormatFlagIsAlignedHigh) && validBits < 8 * bytes)
        code >>= (8 * bytes - validBits);
    code &= (std::uint64_t(1) << validBits) - 1;
    std::int64_t signedCode = std::int64_t(code);
    // Restores the sign by hand: 0xFFFFFF has bit 23 set, so 16777215 - 16777216 = -1.
    if (code & (std::uint64_t(1) << (validBits - 1)))
        signedCode -= std::int64_t(1) << validBits;
    return float(double(signedCode) / double(std::int64_t(1) << (validBits - 1)));
}

} // namespace parv::platform::sim::detail
