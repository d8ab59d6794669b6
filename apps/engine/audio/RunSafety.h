#pragma once

// The run-safety word: one 64-bit atomic shared by the control side, the device-work threads, the producer
// thread and Core Audio callbacks, changed only by compare-and-swap. Every member is lock-free and
// allocation-free, so any of them may run on a real-time thread.
//
//   bits 0-7   flags (below)
//   bits 8-31  gate token, advanced by every issued ticket; 0xFFFFFF = exhausted
//   bits 32-63 fault epoch, the count of latched faults; 0xFFFFFFFF = exhausted
//
// Latched flags (0xA3) survive every issue; owned flags (0x5C) are cleared by an issue with resetTransient
// or by releasing the ticket that set them. Nothing leaves the exhausted state but a new engine process.

#include <atomic>
#include <cstdint>
#include <optional>

namespace parv::audio {

class RunSafety {
public:
    enum Flag : std::uint8_t {
        UserPanic = 0x01,
        Fault = 0x02,
        Stopped = 0x04,
        Preparing = 0x08,
        Stopping = 0x10,
        OwnerLost = 0x20,
        NativeUnconfirmed = 0x40,
        Unsupported = 0x80,
    };
    static constexpr std::uint8_t LatchedMask = 0xA3;
    static constexpr std::uint8_t OwnedMask = 0x5C;
    static constexpr std::uint32_t ExhaustedToken = 0xFFFFFF;
    static constexpr std::uint32_t ExhaustedEpoch = 0xFFFFFFFF;
    static constexpr std::uint64_t InitialWord = Stopped;

    // Proof that one operation issued the current token; flags are the owned flags it set.
    struct Ticket {
        std::uint32_t gateToken = 0;
        std::uint32_t faultEpoch = 0;
        std::uint8_t flags = 0;
        bool valid() const { return gateToken >= 1 && gateToken <= 0xFFFFFE; }
        bool empty() const { return gateToken == 0 && faultEpoch == 0 && flags == 0; }
        friend bool operator==(const Ticket &, const Ticket &) = default;
    };

    // What a release may clear besides the ticket's own flags.
    enum class Release : std::uint32_t {
        Normal = 0,               // needs fault clear
        ClearPanic = 1,           // needs fault clear; clears userPanic
        RecoverFault = 2,         // needs fault set; clears fault
        RecoverOwner = 3,         // needs ownerLost set, fault clear; clears ownerLost
        RecoverFaultAndOwner = 4, // needs fault and ownerLost set; clears both
    };

    // One loaded value, decoded.
    struct State {
        std::uint8_t flags = 0;
        std::uint32_t gateToken = 0;
        std::uint32_t faultEpoch = 0;
        bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
        bool faultLatched() const { return has(Fault); }
        bool exhausted() const { return gateToken == ExhaustedToken || faultEpoch == ExhaustedEpoch; }
    };

    RunSafety() = default;
    // Starts from a given word; the engine always starts from InitialWord, tests from edge states.
    explicit RunSafety(std::uint64_t initialWord) : word(initialWord) {}
    RunSafety(const RunSafety &) = delete;
    RunSafety &operator=(const RunSafety &) = delete;

    std::uint64_t load() const;
    State state() const { return decode(load()); }
    static State decode(std::uint64_t value);
    static std::uint64_t encode(std::uint8_t flags, std::uint32_t gateToken, std::uint32_t faultEpoch);

    // Sets reasons and advances the gate token; the empty ticket means refused. expectedEpoch refuses when
    // the fault epoch moved; forceWhenExhausted still records reasons (and fault) on an exhausted word.
    Ticket issue(std::uint8_t reasons, bool resetTransient, std::optional<std::uint32_t> expectedEpoch,
        bool forceWhenExhausted);
    // Clears the ticket's flags (and the kind's extra ones) while the ticket still owns the word.
    bool release(const Ticket &ticket, Release kind);
    // Latches fault and advances the epoch, only while the word shows this token and epoch and no fault.
    bool latchControlFault(std::uint32_t gateToken, std::uint32_t faultEpoch);
    // Sets fault and saturates the epoch, keeping everything else.
    void latchExhausted();

    // One compare-and-swap loop over the decoded word: change(State &) edits the state it is given and
    // returns false to give up; the loop re-runs it on the value a failed swap observed.
    template <class Change>
    bool modify(Change &&change)
    {
        std::uint64_t observed = word.load(std::memory_order_seq_cst);
        for (;;) {
            State s = decode(observed);
            if (!change(s))
                return false;
            if (word.compare_exchange_weak(observed, encode(s.flags, s.gateToken, s.faultEpoch),
                    std::memory_order_seq_cst))
                return true;
        }
    }

    // The report name of a flag bit ("user_panic", "fault", ...); empty for an invalid index.
    static const char *flagName(int bit);

private:
    std::atomic<std::uint64_t> word{InitialWord};
};

} // namespace parv::audio
