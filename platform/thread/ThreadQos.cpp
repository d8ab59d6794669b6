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
        sched_param param{};
        param.sched_priority = RealtimePriority;
        const int result = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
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
    sched_param param{};
    int const result = pthread_getschedparam(thread, &policy, &param);
    if (result != 0)
        return result;
    if (qosClass)
        *qosClass = policy == SCHED_FIFO ? QOS_CLASS_USER_INTERACTIVE : QOS_CLASS_DEFAULT;
    if (relativePriority)
        *relativePriority = 0;
    return 0;
}
