#pragma once

// Spoken test signals: espeak-ng speech resampled by sox to mono 32-bit floats, normalised to a peak level.
// For tests and benchmarks only; empty when either tool fails (scripts/install-deps installs both).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace parv::testing {

struct Voice {
    std::string name = "en"; // an espeak-ng voice, e.g. "en-us+m3", "en+f3", "cmn"
    int pitch = 50;          // 0..99
    int wordsPerMinute = 175;
    double peakDb = -6.0;    // peak of the result, dBFS
    int rate = 48000;
};

// One text spoken by the voice, mono at voice.rate; empty when espeak-ng or sox fail.
inline std::vector<float> speak(const std::string &text, const Voice &voice = {})
{
    namespace fs = std::filesystem;
    static int serial = 0;
    const fs::path dir = fs::temp_directory_path()
                         / ("parv-speech-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    fs::create_directories(dir);
    const fs::path wav = dir / "s.wav", raw = dir / "s.f32";
    const std::string command = "espeak-ng -v '" + voice.name + "' -p " + std::to_string(voice.pitch) + " -s "
                                + std::to_string(voice.wordsPerMinute) + " -w '" + wav.string() + "' '" + text
                                + "' && sox '" + wav.string() + "' -r " + std::to_string(voice.rate)
                                + " -c 1 -t f32 '" + raw.string() + "' norm " + std::to_string(voice.peakDb);
    std::vector<float> samples;
    if (std::system(command.c_str()) == 0) {
        std::ifstream file(raw, std::ios::binary);
        float x;
        while (file.read(reinterpret_cast<char *>(&x), sizeof x))
            samples.push_back(x);
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return samples;
}

} // namespace parv::testing
