#include "thread/ThreadQos.h"

#include <cerrno>
#include <sched.h>
#include <sys/prctl.h>

namespace {

constexpr int RealtimePriority = 20;

} // namespace

int pthread_set_qos_class_self_np(qos_class_t qosClass, int relativePriority)
{
    if (relativePriority > 0 || relativePriority < -15)
        return EINVAL;
    switch (qosClass) {
    case QOS_CLASS_USER_INTERACTIVE: {
        const int result = parv::platform::becomeRealtime(RealtimePriority);
        // Timed waits on a futex keep the default 50 us of timer slack even under SCHED_FIFO (a sleep does
        // not): without this, every tick of a thread that waits so would wake that much late.
        if (result == 0)
            prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        return result;
    }
    case QOS_CLASS_USER_INITIATED:
    case QOS_CLASS_DEFAULT:
    case QOS_CLASS_UTILITY:
    case QOS_CLASS_BACKGROUND: {
        // Leaving real time is always allowed; the lower classes are all ordinary time sharing here.
        sched_param param{};
        prctl(PR_SET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL); // back to the default slack
        return pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    }
    default:
        return EINVAL;
    }
}

int pthread_get_qos_class_np(pthread_t thread, qos_class_t *qosClass, int *relativePriority)
{
    int policy = 0;
    if (pthread_equal(thread, pthread_self())) {
        // The kernel's word: a thread made by a real-time one holds a copy of its maker's policy in the C
        // library that the kernel has already reset.
        policy = sched_getscheduler(0);
        if (policy < 0)
            return errno;
    } else {
        sched_param param{};
        if (int const result = pthread_getschedparam(thread, &policy, &param); result != 0)
            return result;
    }
    if (qosClass)
        *qosClass = (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO ? QOS_CLASS_USER_INTERACTIVE : QOS_CLASS_DEFAULT;
    if (relativePriority)
        *relativePriority = 0;
    return 0;
}

namespace parv::platform {

int becomeRealtime(int priority)
{
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
}

} // namespace parv::platform
