#include <gtest/gtest.h>

#include "thread/ThreadQos.h"

#include <cerrno>
#include <thread>

// The class read back follows what the scheduler granted: 33 only under SCHED_FIFO, else 21.
TEST(ThreadQos, InteractiveAskReadsBackWhatTheSchedulerGranted)
{
    std::thread([] {
        qos_class_t before = 0;
        int relative = -1;
        ASSERT_EQ(pthread_get_qos_class_np(pthread_self(), &before, &relative), 0);
        EXPECT_EQ(before, QOS_CLASS_DEFAULT);
        EXPECT_EQ(relative, 0);

        int const set = pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 0);
        qos_class_t after = 0;
        ASSERT_EQ(pthread_get_qos_class_np(pthread_self(), &after, nullptr), 0);
        if (set == 0) {
            EXPECT_EQ(after, QOS_CLASS_USER_INTERACTIVE);
            int policy = 0;
            sched_param param{};
            pthread_getschedparam(pthread_self(), &policy, &param);
            EXPECT_EQ(policy, SCHED_FIFO);
            EXPECT_EQ(param.sched_priority, 20);
        } else {
            EXPECT_EQ(set, EPERM);
            EXPECT_EQ(after, QOS_CLASS_DEFAULT);
        }
        EXPECT_EQ(pthread_set_qos_class_self_np(QOS_CLASS_DEFAULT, 0), 0);
        ASSERT_EQ(pthread_get_qos_class_np(pthread_self(), &after, nullptr), 0);
        EXPECT_EQ(after, QOS_CLASS_DEFAULT);
    }).join();
}

TEST(ThreadQos, RefusesUnknownClassesAndPriorities)
{
    EXPECT_EQ(pthread_set_qos_class_self_np(0x42, 0), EINVAL);
    EXPECT_EQ(pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 1), EINVAL);
    EXPECT_EQ(pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, -16), EINVAL);
}
