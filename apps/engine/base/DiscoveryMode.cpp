#include "base/DiscoveryMode.h"

#include <QtGlobal>

namespace parv::discovery {

namespace detail {
std::atomic<std::uint32_t> mode{Unselected};
std::atomic<std::uint64_t> realSelections{0};
std::atomic<std::uint64_t> isolatedSelections{0};
} // namespace detail

bool isolated()
{
    std::uint32_t current = detail::mode.load();
    if (current == detail::Unselected) {
        // Whoever wins the race decides; a loser takes what the winner stored.
        if (detail::mode.compare_exchange_strong(current, detail::Real))
            current = detail::Real;
    }
    switch (current) {
    case detail::Isolated:
        detail::isolatedSelections.fetch_add(1, std::memory_order_relaxed); // a statistic only
        return true;
    case detail::Real:
        detail::realSelections.fetch_add(1, std::memory_order_relaxed);
        return false;
    default:
        qFatal("Regression discovery installation raced product construction");
    }
    return false;
}

} // namespace parv::discovery
