#include <gtest/gtest.h>

#include "thread/ThreadQos.h"

#include <cerrno>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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
            EXPECT_EQ(policy & ~SCHED_RESET_ON_FORK, SCHED_FIFO);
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

// A helper an audio thread starts (a monitor scanning processes, a file writer) does ordinary work: at the audio
// thread's real-time priority it would hold the audio threads off a small machine's cores. So what a
// user-interactive thread makes, thread or process, starts ordinary, as on macOS.
TEST(ThreadQos, WhatAnInteractiveThreadMakesStartsOrdinary)
{
    std::thread([] {
        if (pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 0) != 0)
            GTEST_SKIP() << "no right to real-time scheduling here";
        int childPolicy = -1;
        qos_class_t childClass = 0;
        std::thread([&] {
            childPolicy = sched_getscheduler(0);
            pthread_get_qos_class_np(pthread_self(), &childClass, nullptr);
        }).join();
        EXPECT_EQ(childPolicy, SCHED_OTHER);
        EXPECT_EQ(childClass, QOS_CLASS_DEFAULT);

        const pid_t child = fork();
        if (child == 0)
            _exit(sched_getscheduler(0) == SCHED_OTHER ? 0 : 1);
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process made by it runs ordinary";

        qos_class_t own = 0;
        ASSERT_EQ(pthread_get_qos_class_np(pthread_self(), &own, nullptr), 0);
        EXPECT_EQ(own, QOS_CLASS_USER_INTERACTIVE) << "the thread itself keeps its class";
    }).join();
}

TEST(ThreadQos, RefusesUnknownClassesAndPriorities)
{
    EXPECT_EQ(pthread_set_qos_class_self_np(0x42, 0), EINVAL);
    EXPECT_EQ(pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 1), EINVAL);
    EXPECT_EQ(pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, -16), EINVAL);
}
