// How much more memory this process can still get, so that a large
// reservation can be refused before the allocator fails half-way.
//
// The one answer to that question for clausio and arrion alike (arrion
// reads it through clausio.memory): the smallest of
//   - the machine's available memory (MemAvailable),
//   - what the address-space limit (RLIMIT_AS, `ulimit -v`) leaves above
//     the process's current mapping, and
//   - at every level of the process's memory cgroup, from its own group up
//     to the root of the hierarchy, the group's limit less what it holds
//     (cgroup v2 memory.max and memory.current, cgroup v1
//     memory.limit_in_bytes and memory.usage_in_bytes): its usage without
//     the file cache, active and inactive, that the kernel reclaims before
//     it kills anyone. Memory in tmpfs (/dev/shm) is not on the file lists
//     and stays held.
// Slurm's --mem, containers and systemd slices limit memory with a cgroup:
// there MemAvailable shows the whole machine, and the kernel's OOM killer
// ends a process that passes the limit without any error it could report.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace clausio {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Bytes of address space the process maps now (0 when unknown).
inline std::uint64_t mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages)) return 0;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// The machine's physical memory in bytes (kNoLimit when unknown).
inline std::uint64_t physical_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return kNoLimit;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// The machine's available memory in bytes; without /proc, its physical
// memory, the most it can have.
inline std::uint64_t available_bytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (meminfo >> key >> kib >> unit)
        if (key == "MemAvailable:") return kib * 1024;
    return physical_bytes();
}

// What the address-space limit leaves above the current mapping
// (kNoLimit without a limit).
inline std::uint64_t address_space_headroom() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
    const std::uint64_t cap = limit.rlim_cur;
    const std::uint64_t used = mapped_bytes();
    return cap > used ? cap - used : 0;
}

namespace cgroup_detail {

// The first number in a file, or `fallback` when it holds none (cgroup v2
// writes "max" for no limit).
inline std::uint64_t read_number(const std::string& path, std::uint64_t fallback) {
    std::ifstream file(path);
    std::uint64_t value = 0;
    if (!(file >> value)) return fallback;
    return value;
}

// The file cache that a group's memory.stat shows on its two file lists,
// the pages the kernel reclaims before it kills: v1's hierarchical totals
// (its own counts leave out the groups below), v2's counts, which hold
// them. tmpfs and shared memory are on the anonymous lists. 0 when the
// file cannot be read.
inline std::uint64_t reclaimable_file_cache(const std::string& stat_path, bool v2) {
    const char* active = v2 ? "active_file" : "total_active_file";
    const char* inactive = v2 ? "inactive_file" : "total_inactive_file";
    std::ifstream file(stat_path);
    std::string name;
    std::uint64_t value = 0;
    std::uint64_t total = 0;
    int found = 0;
    while (found < 2 && file >> name >> value) {
        if (name == active || name == inactive) {
            total += value;
            ++found;
        }
    }
    return total;
}

// One mounted hierarchy that holds a memory controller.
struct Mount {
    bool v2 = false;
    std::string root;   // the cgroup that the mount shows at its mount point
    std::string point;  // where it is mounted
};

inline std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

// A mountinfo field with its octal escapes decoded (the kernel writes a
// space, tab, newline or backslash of a path as \040, \011, \012, \134).
inline std::string unescaped(const std::string& field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                text.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        text.push_back(field[i]);
    }
    return text;
}

// Mounts of cgroup2 and of cgroup v1 hierarchies with the memory
// controller, from /proc/self/mountinfo ("id parent dev root point options
// [optional...] - type source super-options").
inline std::vector<Mount> memory_mounts() {
    std::vector<Mount> mounts;
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mountinfo, line)) {
        const std::vector<std::string> fields = split(line, ' ');
        std::size_t dash = 0;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (dash < 5 || dash + 3 >= fields.size()) continue;
        const std::string& type = fields[dash + 1];
        Mount mount;
        mount.root = unescaped(fields[3]);
        mount.point = unescaped(fields[4]);
        if (type == "cgroup2") {
            mount.v2 = true;
        } else if (type == "cgroup") {
            bool memory = false;
            for (const std::string& option : split(fields[dash + 3], ','))
                memory = memory || option == "memory";
            if (!memory) continue;
        } else {
            continue;
        }
        mounts.push_back(mount);
    }
    return mounts;
}

// The group's own folder under a mount: the path of /proc/self/cgroup
// relative to the mount's root, under the mount point; empty when the
// mount does not show the group.
inline std::string group_folder(const Mount& mount, const std::string& group) {
    std::string relative = group;
    if (mount.root != "/") {
        if (relative.compare(0, mount.root.size(), mount.root) != 0) return "";
        relative = relative.substr(mount.root.size());
        if (!relative.empty() && relative[0] != '/') return "";
    }
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    return mount.point + relative;
}

// Limit less what is held at every level from `folder` up to `top`, the
// smallest.
inline std::uint64_t hierarchy_headroom(std::string folder, const std::string& top, bool v2) {
    std::uint64_t room = kNoLimit;
    for (;;) {
        const std::string limit_file = folder + (v2 ? "/memory.max" : "/memory.limit_in_bytes");
        // v1 writes a number near 2**63 for no limit.
        const std::uint64_t limit = read_number(limit_file, kNoLimit);
        if (limit < (std::uint64_t{1} << 60)) {
            const std::uint64_t usage = read_number(
                folder + (v2 ? "/memory.current" : "/memory.usage_in_bytes"), 0);
            const std::uint64_t reclaimable = reclaimable_file_cache(folder + "/memory.stat", v2);
            const std::uint64_t held = usage > reclaimable ? usage - reclaimable : 0;
            room = std::min(room, limit > held ? limit - held : 0);
        }
        if (folder.size() <= top.size()) break;
        const std::size_t slash = folder.find_last_of('/');
        if (slash == std::string::npos || slash < top.size()) break;
        folder = folder.substr(0, slash);
    }
    return room;
}

}  // namespace cgroup_detail

// What the process's memory cgroups leave: the smallest "limit less what is
// held" at every level of each hierarchy (kNoLimit without a limit), and
// whether /proc let the limits be read at all.
struct CgroupRoom {
    std::uint64_t room = kNoLimit;
    bool known = false;
};

inline CgroupRoom cgroup_room() {
    using namespace cgroup_detail;
    CgroupRoom result;
    std::ifstream cgroups("/proc/self/cgroup");
    if (!cgroups || !std::ifstream("/proc/self/mountinfo")) return result;
    result.known = true;
    const std::vector<Mount> mounts = memory_mounts();
    if (mounts.empty()) return result;
    std::string line;
    // "hierarchy-id:controllers:path"; cgroup v2's line is "0::path".
    while (std::getline(cgroups, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        const bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
        if (!v2) {
            bool memory = false;
            for (const std::string& c : split(controllers, ','))
                memory = memory || c == "memory";
            if (!memory) continue;
        }
        for (const Mount& mount : mounts) {
            if (mount.v2 != v2) continue;
            const std::string folder = group_folder(mount, group);
            if (folder.empty()) continue;
            result.room = std::min(result.room, hierarchy_headroom(folder, mount.point, v2));
        }
    }
    return result;
}

inline std::uint64_t cgroup_headroom() { return cgroup_room().room; }

// Each limit on what the process can still get, apart.
struct MemoryLimits {
    std::uint64_t available = kNoLimit;      // the machine's
    std::uint64_t address_space = kNoLimit;  // the address-space limit's
    CgroupRoom cgroup;                       // the memory cgroups'
};

inline MemoryLimits memory_limits() {
    MemoryLimits limits;
    limits.available = available_bytes();
    limits.address_space = address_space_headroom();
    limits.cgroup = cgroup_room();
    return limits;
}

// The smallest of the machine's available memory, what the address-space
// limit leaves and what the memory cgroups leave.
inline std::uint64_t memory_headroom() {
    const MemoryLimits limits = memory_limits();
    return std::min({limits.available, limits.address_space, limits.cgroup.room});
}

}  // namespace clausio
