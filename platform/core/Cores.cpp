/*
 * Counts processor cores from the calling thread's affinity mask, with a fallback.
 */
#include "platform/core/Cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace lumasift {

std::size_t allowedCoreCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        return static_cast<std::size_t>(CPU_COUNT(&allowed));
    }
    // hardware_concurrency() may return 0 when the count is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace lumasift
