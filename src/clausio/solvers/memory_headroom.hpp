// How much more memory this process can still get, so that a large
// reservation can be refused before the allocator fails half-way.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>

namespace clausio {

// Bytes of address space the process maps now (0 when unknown).
inline std::uint64_t mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages)) return 0;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// The machine's available memory in bytes (the maximum when unknown).
inline std::uint64_t available_bytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (meminfo >> key >> kib >> unit)
        if (key == "MemAvailable:") return kib * 1024;
    return std::numeric_limits<std::uint64_t>::max();
}

// The smaller of what the address-space limit leaves above the current
// mapping and what the machine has available.
inline std::uint64_t memory_headroom() {
    std::uint64_t room = available_bytes();
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const std::uint64_t cap = limit.rlim_cur;
        const std::uint64_t used = mapped_bytes();
        room = std::min(room, cap > used ? cap - used : 0);
    }
    return room;
}

}  // namespace clausio
