#pragma once

// The takes the smart-tuning tests share, each made once per run: 2 s of sox pink noise at -60 dBFS, then
// 6 s of espeak-ng speech peaking at -12 dBFS over it, 48 kHz stereo; and the documents they are tuned in.

#include "session/DocumentItems.h"
#include "session/SessionModel.h"
#include "tuning/SmartTuning.h"

#include <parv/testing/Speech.h>

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace parv::tuningtest {

constexpr std::size_t kTake = 384000;
constexpr std::size_t kRoom = 96000;
constexpr std::size_t kVoice = 288000;

inline const char *kOrdinary = "Every live voice deserves a clean and steady signal, all day long, from the "
                               "first word to the last.";
inline const char *kSibilant = "Sister Suzy sells sixty six sweet sea shells, she sells sea shells by the sea "
                               "shore, so surely she sells sixty six sea shells.";
inline const char *kVowels = "Ah ah ah, oh oh oh, ooh ooh ooh, aah aah aah, oh oh oh.";

// Mono pink noise from sox (a repeatable seed), scaled to an rms of rmsDb; empty when sox fails.
inline std::vector<float> pinkNoise(std::size_t frames, double rmsDb)
{
    namespace fs = std::filesystem;
    const fs::path raw = fs::temp_directory_path() / ("parv-tuning-pink-" + std::to_string(::getpid()) + ".f32");
    const std::string command = "sox -R -n -r 48000 -c 1 -t f32 '" + raw.string() + "' synth "
                                + std::to_string(double(frames) / 48000.0) + " pinknoise";
    std::vector<float> x;
    if (std::system(command.c_str()) == 0) {
        std::ifstream file(raw, std::ios::binary);
        float v;
        while (file.read(reinterpret_cast<char *>(&v), sizeof v))
            x.push_back(v);
    }
    std::filesystem::remove(raw);
    x.resize(frames, 0.0f);
    double sum = 0.0;
    for (float v : x)
        sum += double(v) * v;
    const double rms = std::sqrt(sum / double(frames));
    const double scale = rms > 0.0 ? std::pow(10.0, rmsDb / 20.0) / rms : 0.0;
    for (float &v : x)
        v = float(v * scale);
    return x;
}

// The text spoken again and again (a quarter second apart) until `frames` are filled; empty on failure.
inline std::vector<float> voiceFor(std::size_t frames, const std::string &text, const parv::testing::Voice &voice)
{
    const std::vector<float> once = parv::testing::speak(text, voice);
    if (once.empty())
        return {};
    std::vector<float> x;
    while (x.size() < frames) {
        x.insert(x.end(), once.begin(), once.end());
        x.resize(x.size() + 12000, 0.0f);
    }
    x.resize(frames);
    return x;
}

inline std::vector<float> stereo(const std::vector<float> &room, const std::vector<float> &voice)
{
    std::vector<float> take(2 * kTake, 0.0f);
    for (std::size_t i = 0; i < kTake; ++i) {
        const float v = i >= kRoom && i - kRoom < voice.size() ? voice[i - kRoom] : 0.0f;
        const float x = (i < room.size() ? room[i] : 0.0f) + v;
        take[2 * i] = take[2 * i + 1] = x;
    }
    return take;
}

struct Speaker {
    const char *name;
    parv::testing::Voice voice;
};

inline const std::vector<Speaker> &speakers()
{
    static const std::vector<Speaker> all{{"en-us+m3", {"en-us+m3", 40, 175, -12.0}},
                                          {"en+f3", {"en+f3", 70, 175, -12.0}},
                                          {"cmn", {"cmn", 50, 175, -12.0}}};
    return all;
}

// An ordinary take of one speaker with one text, made once per run.
inline const std::vector<float> &take(const std::string &speaker, const char *text = kOrdinary)
{
    static std::map<std::string, std::vector<float>> made;
    const std::string key = speaker + "|" + text;
    auto found = made.find(key);
    if (found != made.end())
        return found->second;
    parv::testing::Voice voice;
    for (const Speaker &s : speakers())
        if (s.name == speaker)
            voice = s.voice;
    const std::vector<float> speech = voiceFor(kVoice, text, voice);
    std::vector<float> x = speech.empty() ? std::vector<float>{} : stereo(pinkNoise(kTake, -60.0), speech);
    return made.emplace(key, std::move(x)).first->second;
}

// The analyser after the whole take, fed in blocks of 1024 frames as the poll does.
inline SmartTuning analysed(const std::vector<float> &x)
{
    SmartTuning t;
    t.beginCapture();
    for (std::size_t at = 0; at < x.size() / 2; at += 1024)
        t.process(x.data() + 2 * at, std::min<std::size_t>(1024, x.size() / 2 - at));
    return t;
}

// The document with its microphone source ("source-mic") marked as a real microphone, or not.
inline QJsonObject withMicrophoneSource(QJsonObject doc, bool microphone)
{
    QJsonArray sources = doc.value("sources").toArray();
    for (qsizetype i = 0; i < sources.size(); ++i)
        if (sources.at(i).toObject().value("id") == "source-mic") {
            QJsonObject source = sources.at(i).toObject();
            source.insert("microphone", microphone);
            sources.replace(i, source);
        }
    doc.insert("sources", sources);
    return doc;
}

// The document with its microphone channel (the first) named `name`: an edit of the session.
inline QJsonObject withMicrophoneChannelNamed(QJsonObject doc, const QString &name)
{
    QJsonArray channels = doc.value("channels").toArray();
    QJsonObject mic = channels.at(0).toObject();
    mic.insert("name", name);
    channels.replace(0, mic);
    doc.insert("channels", channels);
    return doc;
}

// The default document with the microphone's channel holding `chain`.
inline QJsonObject document(const QJsonArray &chain)
{
    QJsonObject doc = engine::SessionModel::defaults();
    QJsonArray channels = doc.value("channels").toArray();
    for (qsizetype i = 0; i < channels.size(); ++i) {
        QJsonObject c = channels.at(i).toObject();
        if (c.value("id").toString() == "channel-mic") {
            c.insert("effects", chain);
            channels.replace(i, c);
        }
    }
    doc.insert("channels", channels);
    QJsonArray sources = doc.value("sources").toArray();
    for (qsizetype i = 0; i < sources.size(); ++i) {
        QJsonObject s = sources.at(i).toObject();
        if (s.value("id").toString() == "source-mic") {
            s.insert("microphone", true);
            sources.replace(i, s);
        }
    }
    doc.insert("sources", sources);
    return doc;
}

inline QJsonObject effect(const QString &id, const QString &type, const QJsonObject &parameters = {})
{
    QJsonObject e = engine::makeEffect(id, type);
    QJsonObject p = e.value("parameters").toObject();
    for (auto it = parameters.begin(); it != parameters.end(); ++it)
        p.insert(it.key(), it.value());
    e.insert("parameters", p);
    return e;
}

} // namespace parv::tuningtest
