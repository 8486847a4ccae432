#pragma once
// How many processor cores this process may run on: its affinity mask (a process started under a CPU set
// or with `taskset` gets fewer than the machine has), at least one.
#include <cstddef>

namespace lumasift {

std::size_t allowedCoreCount();

}  // namespace lumasift
