#pragma once

// The thread quality-of-service calls of macOS, as the audio threads use them. Linux has no QoS classes:
// asking for user-interactive asks the scheduler for SCHED_FIFO priority 20, and a thread reads back
// class 33 (user-interactive) while it runs under SCHED_FIFO, else 21 (default). Without the right to
// real-time scheduling the ask fails with the system's error number and the class stays 21. As on macOS,
// where a thread's real-time policy is not passed on, the threads and processes it makes start ordinary.

#include <pthread.h>

using qos_class_t = unsigned int;

inline constexpr qos_class_t QOS_CLASS_USER_INTERACTIVE = 0x21;
inline constexpr qos_class_t QOS_CLASS_USER_INITIATED = 0x19;
inline constexpr qos_class_t QOS_CLASS_DEFAULT = 0x15;
inline constexpr qos_class_t QOS_CLASS_UTILITY = 0x11;
inline constexpr qos_class_t QOS_CLASS_BACKGROUND = 0x09;
inline constexpr qos_class_t QOS_CLASS_UNSPECIFIED = 0x00;

// 0 on success, else an error number (EINVAL for a class or priority macOS would refuse).
int pthread_set_qos_class_self_np(qos_class_t qosClass, int relativePriority);
// 0 on success with the class and relative priority of the thread; either pointer may be null.
int pthread_get_qos_class_np(pthread_t thread, qos_class_t *qosClass, int *relativePriority);

namespace parv::platform {

// SCHED_FIFO at `priority` for the calling thread, kept from the threads and processes it makes: a helper
// thread an audio thread starts (a monitor, a writer, a notifier) does ordinary work, and at the audio
// thread's priority it would hold the other audio threads off their cores. 0 or an error number.
int becomeRealtime(int priority);

} // namespace parv::platform
