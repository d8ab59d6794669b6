#include <gtest/gtest.h>

#include "thread/ThreadName.h"

#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

// What the system lists for the calling thread.
std::string ownListedName()
{
    std::ifstream comm("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

} // namespace

// The call names the calling thread; a name longer than the system keeps is cut after its last whole character,
// where the system's own call would refuse it and leave the thread unnamed.
TEST(ThreadName, NamesTheCallingThreadWithWhatFits)
{
    const struct {
        const char *name;
        const char *listed;
    } cases[] = {
        {"parv-producer", "parv-producer"},
        {"parv-plugin-ctl", "parv-plugin-ctl"},             // exactly 15 bytes
        {"parv-io:Built-in Microphone", "parv-io:Built-i"}, // cut at 15
        // Three-byte characters: the third would end at byte 17.
        {"parv-io:\xe5\x86\x85\xe7\xbd\xae\xe9\xba\xa6", "parv-io:\xe5\x86\x85\xe7\xbd\xae"},
        // Two-byte characters: the third would end at byte 16.
        {"parv-io:ab\xc3\xa9\xc3\xa9\xc3\xa9", "parv-io:ab\xc3\xa9\xc3\xa9"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string listed;
        int result = -1;
        std::thread([&] {
            result = pthread_setname_np(c.name);
            listed = ownListedName();
        }).join();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(listed, c.listed);
    }
    EXPECT_NE(pthread_setname_np(nullptr), 0);
}
