// Commands that end sound-effect voices: which voices end, and that every ended clip goes back to the control
// side through the retirement ring.

#include "ProducerCommandFixture.h"

#include <functional>

using namespace parv::engine;
using namespace parv::engine::producertest;

namespace {

// One command and its expected effect on the voices. prepare fills the voice slots and completes
// the command before it is applied; check then looks at the same session, so the two callbacks of
// a row must agree on slots and tokens.
struct VoiceRow {
    const char *name;
    std::int32_t kind;
    std::function<void(Session &, Command &)> prepare;
    std::function<void(Session &, const Command &)> check;
};

} // namespace

TEST(CommandVoices, EndedVoicesRetireTheirClips)
{
    const VoiceRow rows[] = {
        {"a formal play ends every voice that is not a preview", Command::Play,
         [](Session &s, Command &c) {
             s.d->voices[0] = voice(1, false, 50);
             s.d->voices[1] = voice(2, true, 51);
             c.slot = 4;
             c.effect = voice(5, false, 52, true);
         },
         [](Session &s, const Command &) {
             EXPECT_FALSE(s.d->voices[0].active);
             EXPECT_TRUE(s.d->voices[1].active);
             // The preview in slot 1 survives and the new voice takes slot 4, so the mask is 2 +
             // 16 = 18; bit 0 must be cleared along with the voice.
             EXPECT_EQ(s.d->activeVoiceMask.load(), (1u << 1) | (1u << 4));
             std::uint64_t token = 0;
             // The popped token must be 50, the one given to the formal voice in slot 0; the
             // surviving preview's 51 must not come first.
             EXPECT_TRUE(s.d->retiredEffects.pop(token));
             EXPECT_EQ(token, 50u);
         }},
        {"stopping effect 3's previews ends only those", Command::StopEffect,
         [](Session &s, Command &c) {
             s.d->voices[0] = voice(3, true, 60);
             s.d->voices[1] = voice(3, false, 61);
             s.d->voices[2] = voice(4, true, 62);
             c.effectId = 3;
             c.flag = true;
         },
         [](Session &s, const Command &) {
             EXPECT_FALSE(s.d->voices[0].active);
             EXPECT_TRUE(s.d->voices[1].active && s.d->voices[2].active);
             // An effect has two bits here: twice its id for a formal voice, one more for a
             // preview. Formal effect 3 leaves bit 6 and preview effect 4 leaves bit 9, while bit
             // 7 of the stopped preview is gone.
             EXPECT_EQ(s.d->activeEffectMask.load(), (std::uint64_t(1) << 6) | (std::uint64_t(1) << 9));
         }},
        {"stopping every effect retires every clip", Command::StopEffects,
         [](Session &s, Command &) {
             s.d->voices[0] = voice(3, true, 70);
             s.d->voices[7] = voice(1, false, 71);
         },
         [](Session &s, const Command &) {
             EXPECT_EQ(s.d->activeVoiceMask.load(), 0u);
             EXPECT_EQ(s.d->retiredEffects.size(), 2u);
         }},
        {"a safety submission ending everything ends every voice", Command::SubmitSafety,
         [](Session &s, Command &c) {
             s.d->voices[3] = voice(2, false, 80);
             c.flag = true;
         },
         [](Session &s, const Command &) {
             EXPECT_FALSE(s.d->voices[3].active);
             std::uint64_t token = 0;
             EXPECT_TRUE(s.d->retiredEffects.pop(token));
             EXPECT_EQ(token, 80u);
         }},
    };
    for (const VoiceRow &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh session for each row keeps voices, masks and retired tokens of one row out of
        // the next.
        Session s;
        Command c = s.command(row.kind);
        row.prepare(s, c);
        ASSERT_TRUE(s.apply(c));
        EXPECT_TRUE(s.realtimeClean);
        EXPECT_EQ(s.d->appliedSequence.load(), c.sequence);
        row.check(s, c);
    }
}
