#pragma once

// An anchor measured by lv2bench: one LV2 plug-in with its default controls over `frames` frames in
// 240-frame blocks, reported as manual time and ns_per_frame.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

inline void lv2BenchAnchor(benchmark::State &state, const std::string &uri, long frames)
{
    const std::string command = "lv2bench -b 240 -n " + std::to_string(frames) + " '" + uri + "' 2>/dev/null";
    for (auto _ : state) {
        double seconds = 0.0;
        if (FILE *pipe = popen(command.c_str(), "r")) {
            if (std::fscanf(pipe, "%lf", &seconds) != 1)
                seconds = 0.0;
            pclose(pipe);
        }
        if (seconds <= 0.0) {
            state.SkipWithError("lv2bench did not run");
            return;
        }
        state.SetIterationTime(seconds);
        state.counters["ns_per_frame"] = seconds / double(frames) * 1e9;
    }
}
