// The server's memory budget by default: what the memory limit of the
// process's cgroup leaves for what a budget counts, 1 GiB without a limit.
#pragma once

#include <cstddef>
#include <string>

namespace kelm::rpc {

// ServerMemoryBudgetFor the memory limit of this process's cgroup (cgroup v2
// memory.max, v1 memory.limit_in_bytes). Read once per process.
std::size_t DefaultServerMemoryBudget();
// The budget that leaves a cgroup's `limit` room for what the budget does not
// count (0: no limit, 1 GiB): 96 MiB set aside for the allocator's slack and
// the process's base, three quarters of the rest, at least a quarter of the
// limit, at most 1 GiB.
std::size_t ServerMemoryBudgetFor(std::size_t limit);
// The lowest memory limit of the cgroups a /proc/<pid>/cgroup file names
// ("0::/path" for v2, "N:memory:/path" for v1); 0 when there is none.
std::size_t CgroupMemoryLimit(const std::string& proc_cgroup);

}  // namespace kelm::rpc
