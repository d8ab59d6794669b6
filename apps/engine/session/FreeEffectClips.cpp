/*
 * Synthesises a fixed table of short sounds and returns each one as a complete WAV file in memory.
 * freeEffectClip picks a clip by index, has renderNote add its notes one after another into a
 * shared 32-bit stereo buffer, then writes the header and the clamped samples. The notes of a clip
 * also share one noise seed, so their order affects the bytes.
 */
#include "session/FreeEffectClips.h"

#include <QtEndian>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace parv::modules {
namespace {

constexpr int Rate = 48000;
constexpr int FramesPerMs = Rate / 1000;

// One tone-and-noise event of a clip. Everything is integer arithmetic, so every build on every machine
// writes the same bytes and the manifest's digests stay true.
struct Note {
    int startMs;
    int lengthMs;
    int startHz;
    int endHz;      // linear sweep over the note
    int tone;       // 0..32767 level of the sine part
    int noise;      // 0..32767 level of the noise part
    // Each frame moves the filter by the difference shifted right by this: with 3 it covers an
    // eighth of the way to the new noise value.
    int noiseShift; // one-pole low-pass of the noise: 0 white, larger darker
    int attackMs;
    // Must be above zero, because renderNote divides by it.
    int halfLifeMs; // exponential decay after the attack
    int pan;        // 0 left .. 256 right
};

struct Clip {
    int lengthMs;
    std::vector<Note> notes;
};

// A clip's position is its public index: it sets the file name and the noise seed, so reordering
// entries changes both the paths and the bytes of noisy clips.
const std::vector<Clip> &clips()
{
    static const std::vector<Clip> table = {
        {60, {{0, 12, 0, 0, 0, 30000, 0, 0, 2, 128}}},                                   // click
        {260, {{0, 240, 1000, 1000, 20000, 0, 0, 5, 2000, 128}}},                          // beep
        {900, {{0, 600, 880, 880, 16000, 0, 0, 3, 180, 100}, {150, 700, 1320, 1320, 14000, 0, 0, 3, 200, 156}}}, // chime
        {700, {{0, 650, 0, 0, 0, 26000, 3, 260, 140, 128}}},                               // whoosh
        {90, {{0, 70, 400, 80, 28000, 0, 0, 1, 25, 128}}},                                 // pop
        {380, {{0, 340, 150, 45, 30000, 4000, 2, 2, 80, 128}}},                            // kick
        {760, {{0, 720, 300, 1200, 18000, 0, 0, 20, 4000, 128}}},                          // rise
        {760, {{0, 720, 1200, 300, 18000, 0, 0, 20, 4000, 128}}},                          // fall
        {1100, {{0, 500, 660, 660, 18000, 0, 0, 4, 220, 110}, {450, 600, 523, 523, 18000, 0, 0, 4, 260, 146}}}, // ding-dong
        {280, {{0, 250, 2000, 200, 20000, 0, 0, 2, 400, 128}}},                            // laser
        {420, {{0, 80, 988, 988, 17000, 0, 0, 2, 500, 128}, {80, 320, 1319, 1319, 17000, 0, 0, 2, 120, 128}}}, // coin
        {650, {{0, 600, 110, 110, 14000, 0, 0, 10, 8000, 100}, {0, 600, 113, 113, 14000, 2500, 1, 10, 8000, 156}}}, // buzzer
        {420, {{0, 20, 1800, 1800, 12000, 20000, 0, 0, 4, 90}, {220, 20, 1200, 1200, 12000, 20000, 0, 0, 4, 166}}}, // tick-tock
        {1300, {{0, 180, 523, 523, 15000, 0, 0, 5, 300, 128}, {180, 180, 659, 659, 15000, 0, 0, 5, 300, 128},
                {360, 180, 784, 784, 15000, 0, 0, 5, 300, 128}, {540, 700, 1047, 1047, 16000, 0, 0, 5, 350, 128}}}, // fanfare
        {1400, {{0, 1350, 440, 440, 16000, 0, 0, 2, 420, 128}, {0, 900, 1100, 1100, 8000, 0, 0, 2, 220, 110},
                {0, 600, 1760, 1760, 5000, 0, 0, 2, 140, 146}}},                           // bell
        {160, {{0, 130, 300, 900, 22000, 0, 0, 3, 70, 128}}},                              // bubble
    };
    return table;
}

// Sine of a 32-bit phase (a full turn is 2^32) as a Q15 value: a parabola with one refinement step.
std::int32_t sine(std::uint32_t phase)
{
    // A quarter turn gives x = 16384 and a parabola value of 32768, which the final clamp brings
    // to 32767. An eighth gives x = 8192 and 24576, which the refinement lowers to 23193; the
    // exact sine is about 23170.
    const std::int64_t x = std::int32_t(phase) >> 16; // -32768..32767 over -pi..pi
    const std::int64_t ax = x < 0 ? -x : x;
    std::int64_t s = (4 * x * (32768 - ax)) >> 15;
    const std::int64_t as = s < 0 ? -s : s;
    s += (((s * as) >> 15) - s) * 7373 >> 15; // 0.225 in Q15
    return std::int32_t(std::clamp<std::int64_t>(s, -32767, 32767));
}

// Adds one note to the interleaved buffer, which holds left and right for each frame. Frames past
// the end of the buffer are dropped. The seed is passed by reference and advances once per frame
// even when the noise level is 0, so changing a note's length alters the noise of later notes in
// the clip.
void renderNote(const Note &note, std::uint32_t &seed, std::vector<std::int32_t> &mix)
{
    const std::int64_t length = std::int64_t(note.lengthMs) * FramesPerMs;
    const std::int64_t attack = std::int64_t(note.attackMs) * FramesPerMs;
    constexpr std::int64_t One = std::int64_t(1) << 30;
    // Per-frame decay factor in Q30: 1 - ln(2) / half-life in frames.
    const std::int64_t decay = One - 744261118LL / (std::int64_t(note.halfLifeMs) * FramesPerMs);
    std::int64_t envelope = One;
    std::uint32_t phase = 0;
    std::int32_t lowPassed = 0;
    const std::int64_t first = std::int64_t(note.startMs) * FramesPerMs;
    const std::int64_t total = std::int64_t(mix.size()) / 2;
    for (std::int64_t n = 0; n < length && first + n < total; ++n) {
        const std::int64_t hzTimesLength = std::int64_t(note.startHz) * length + std::int64_t(note.endHz - note.startHz) * n;
        // The step is the current frequency as a share of a 2^32 turn: a steady 1000 Hz gives 2^32
        // / 48 = 89478485 per frame, and the phase wraps by unsigned overflow. Frequency times
        // note length in frames must stay below 2^31, or the shift overflows 64 bits.
        phase += std::uint32_t((hzTimesLength << 32) / (std::int64_t(Rate) * length));

        // A xorshift generator: a seed of zero would stay zero and turn the noise into a constant.
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        const std::int32_t white = std::int32_t(seed >> 17) - 16384; // -16384..16383
        lowPassed += (white - lowPassed) >> note.noiseShift;

        std::int64_t sample = (std::int64_t(sine(phase)) * note.tone >> 15) + (std::int64_t(lowPassed) * 2 * note.noise >> 15);
        // The envelope stays at full level during the linear attack and starts to decay only
        // afterwards. With an attack of 0 this branch is never taken, so there is no division by
        // zero.
        if (n < attack)
            sample = sample * n / attack;
        else
            envelope = (envelope * decay) >> 30;
        sample = (sample * envelope) >> 30;

        // The two pan gains add up to 256, so a centred note (128) reaches each side at half
        // level. Notes are summed unclamped here; limiting waits until the file is written.
        mix[2 * (first + n)] += std::int32_t(sample * (256 - note.pan) >> 8);
        mix[2 * (first + n) + 1] += std::int32_t(sample * note.pan >> 8);
    }
}

void appendLe32(QByteArray &out, std::uint32_t v)
{
    char bytes[4];
    qToLittleEndian(v, bytes);
    out.append(bytes, 4);
}

void appendLe16(QByteArray &out, std::uint16_t v)
{
    char bytes[2];
    qToLittleEndian(v, bytes);
    out.append(bytes, 2);
}

} // namespace

int freeEffectClipCount() { return int(clips().size()); }

QByteArray freeEffectClip(int index)
{
    if (index < 0 || index >= freeEffectClipCount())
        return {};
    const Clip &clip = clips()[std::size_t(index)];
    std::vector<std::int32_t> mix(std::size_t(clip.lengthMs) * FramesPerMs * 2, 0);
    std::uint32_t seed = 0x9E3779B9u ^ std::uint32_t(index + 1);
    for (const Note &note : clip.notes)
        renderNote(note, seed, mix);

    // The buffer already counts both channels, so this is two bytes per value: the 60 ms clip has
    // 2880 frames, 5760 values and 11520 bytes.
    const std::uint32_t dataBytes = std::uint32_t(mix.size() * 2);
    QByteArray wav;
    wav.reserve(44 + qsizetype(dataBytes));
    wav.append("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, hence 36 rather than the 44 bytes of the
    // whole header.
    appendLe32(wav, 36 + dataBytes);
    wav.append("WAVEfmt ", 8);
    appendLe32(wav, 16);
    appendLe16(wav, 1); // PCM
    appendLe16(wav, 2);
    appendLe32(wav, Rate);
    appendLe32(wav, Rate * 4);
    appendLe16(wav, 4);
    appendLe16(wav, 16);
    wav.append("data", 4);
    appendLe32(wav, dataBytes);
    // Overlapping notes can exceed 16 bits, and without the clamp the cast would wrap into loud
    // clicks.
    for (const std::int32_t sample : mix)
        appendLe16(wav, std::uint16_t(std::int16_t(std::clamp(sample, -32767, 32767))));
    return wav;
}

// Pads to two digits, so index 3 gives "sfx/sfx-03.wav". The index isn't checked here.
QString freeEffectClipPath(int index) { return QStringLiteral("sfx/sfx-%1.wav").arg(index, 2, 10, QChar(u'0')); }

} // namespace parv::modules
