/*
 * Checks that the test program's environment points into its own root folder and that the guard
 * tells that root from the real home. The first test covers the normal state, the second feeds
 * inRealHome single paths, and the third moves variables into the real home and expects
 * isolationFaults to report them. Environment variables are shared by the whole process, so each
 * change is undone before the next check.
 */
#include "parv/testing/TestHome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

using parv::testing::inRealHome;
using parv::testing::isolationFaults;
using parv::testing::realHomes;
using parv::testing::testHomeRoot;

bool within(const std::string &path, const std::string &folder)
{
    // The added slash makes this match whole folder names: for "/r/t" the first five characters
    // must be "/r/t/", so "/r/t/x" passes but "/r/t2" and "/r/t" itself do not.
    return path.compare(0, folder.size() + 1, folder + "/") == 0;
}

// Puts one variable back as it was when the scope ends.
class SetVariable
{
public:
    // The old value is copied before setenv runs, since that call may invalidate getenv's pointer.
    // The variable must already be set, and name must outlive this object because only the pointer
    // is kept.
    SetVariable(const char *name, const std::string &value) : name_(name), old_(std::getenv(name))
    {
        setenv(name, value.c_str(), 1);
    }
    ~SetVariable() { setenv(name_, old_.c_str(), 1); }

private:
    const char *name_;
    std::string old_;
};

TEST(TestHome, EveryFolderATestWritesInLiesInTheProgramsOwnRoot)
{
    const std::string &root = testHomeRoot();
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(access(root.c_str(), W_OK), 0);
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                             "XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char *value = std::getenv(name);
        // Stops the test here, as within would build a string from the null pointer.
        ASSERT_NE(value, nullptr) << name;
        EXPECT_TRUE(within(value, root)) << name << "=" << value;
        EXPECT_EQ(access(value, W_OK), 0) << name << "=" << value;
        EXPECT_FALSE(inRealHome(value)) << name;
    }
    EXPECT_FALSE(realHomes().empty()) << "the home the program was started with";
    EXPECT_TRUE(isolationFaults().empty());
}

TEST(TestHome, TheGuardKnowsTheRealHomeFromItsLookAlikes)
{
    ASSERT_FALSE(realHomes().empty());
    const std::string home = realHomes().front();
    const std::string link = testHomeRoot() + "/tmp/to-home";
    // symlink fails if the name already exists, hence the unlink at the end; the loop uses EXPECT
    // so a mismatch still reaches it.
    ASSERT_EQ(symlink(home.c_str(), link.c_str()), 0);
    const struct
    {
        std::string path;
        bool inHome;
    } cases[] = {
        {home, true},
        {home + "/.config/Parv/Engine.conf", true},
        {link + "/.config/Parv/Engine.conf", true}, // a link into it, below a folder not made yet
        {home + "-other/.config", false},
        {testHomeRoot() + "/home/.config/Parv/Engine.conf", false},
        {"/", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(inRealHome(c.path), c.inHome) << c.path;
    unlink(link.c_str());
}

// A variable moved into the real home is named; put back, the guard is quiet again.
TEST(TestHome, TheGuardNamesAVariableThatPointsIntoTheRealHome)
{
    ASSERT_FALSE(realHomes().empty());
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "TMPDIR"}) {
        {
            SetVariable moved(name, realHomes().front() + "/.config");
            const std::vector<std::string> faults = isolationFaults();
            ASSERT_FALSE(faults.empty()) << name;
            // rfind with position 0 matches only at the start, so the fault text must begin with
            // the variable's name.
            EXPECT_EQ(faults.front().rfind(name, 0), 0u) << faults.front();
        }
        // Runs after the inner scope has closed, when moved has restored the variable.
        EXPECT_TRUE(isolationFaults().empty()) << name;
    }
}

} // namespace
