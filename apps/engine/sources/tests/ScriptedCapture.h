#pragma once

// A capture session for tests: installed as the session of every capture thread while it lives. Each run
// records its config, reports the state it is told to (capturing unless set otherwise), then carries out
// the steps a test posts (deliver frames, fail, end) until a stop is asked. In streaming mode it delivers
// a constant frame every 10 ms of real time, as a device would; a held run ignores the stop until released.

#include "sources/LoopbackCaptureImpl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace parv::testing {

class ScriptedCapture {
public:
    using Impl = platform::LoopbackCapture::Impl;
    using Step = std::function<void(Impl &)>;

    ScriptedCapture()
    {
        current() = this;
        platform::LoopbackCapture::setSession(&ScriptedCapture::session);
    }
    ~ScriptedCapture()
    {
        release();
        waitUntil([this] { return running.load() == 0; }, std::chrono::seconds(10));
        platform::LoopbackCapture::setSession(nullptr);
        current() = nullptr;
    }

    std::atomic<int> startState{platform::CaptureCapturing};
    std::atomic<bool> hold{false};      // the run ignores stop requests until release
    std::atomic<float> streamLevel{0.0f}; // non-zero: 480 frames of this level every 10 ms
    std::atomic<int> runs{0};
    std::atomic<int> running{0};

    void release() { hold.store(false); wake.notify_all(); }

    // Runs the step on the capture thread of the current run and waits for it; false when no run took it.
    bool post(Step step)
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard<std::mutex> lock(mutex);
            steps.push_back([step = std::move(step), done](Impl &impl) {
                step(impl);
                done->store(true);
            });
        }
        wake.notify_all();
        return waitUntil([&] { return done->load(); }, std::chrono::seconds(10));
    }

    // Hands frames to the sink as the session does; the sink's answer through deliver.
    bool deliver(const std::vector<float> &frames)
    {
        bool delivered = false;
        post([&](Impl &impl) { delivered = impl.deliver(frames.data(), frames.size() / 2); });
        return delivered;
    }

    std::vector<platform::LoopbackConfig> configs()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

    template <class Condition>
    static bool waitUntil(Condition condition, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    static ScriptedCapture *&current()
    {
        static ScriptedCapture *instance = nullptr;
        return instance;
    }

    static void session(Impl &impl, const platform::LoopbackConfig &config)
    {
        ScriptedCapture &script = *current();
        script.running.fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(script.mutex);
            script.seen.push_back(config);
        }
        impl.state.exchange(script.startState.load());
        script.runs.fetch_add(1);
        std::vector<float> stream(2 * 480);
        auto nextStream = std::chrono::steady_clock::now();
        for (;;) {
            std::deque<Step> due;
            {
                std::unique_lock<std::mutex> lock(script.mutex);
                script.wake.wait_for(lock, std::chrono::milliseconds(1));
                due.swap(script.steps);
            }
            for (Step &step : due)
                step(impl);
            const float level = script.streamLevel.load();
            if (level != 0.0f && std::chrono::steady_clock::now() >= nextStream) {
                std::fill(stream.begin(), stream.end(), level);
                impl.deliver(stream.data(), 480);
                nextStream += std::chrono::milliseconds(10);
            }
            if (impl.stopRequested.load() && !script.hold.load())
                break;
        }
        script.running.fetch_sub(1);
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Step> steps;
    std::vector<platform::LoopbackConfig> seen;
};

} // namespace parv::testing
