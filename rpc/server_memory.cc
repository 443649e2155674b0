#include "rpc/server_memory.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

namespace kelm::rpc {
namespace {

constexpr std::size_t kDefaultBudget = std::size_t{1} << 30;

// A cgroup limit file holds a number of bytes, or "max" for none.
std::size_t ReadLimit(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text) || text.empty() || text == "max") return 0;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::size_t>(c - '0');
    if (value > (SIZE_MAX - digit) / 10) return 0;  // v1 writes a huge number for none
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::size_t CgroupMemoryLimit(const std::string& proc_cgroup) {
  std::ifstream in(proc_cgroup);
  std::string line;
  std::size_t lowest = 0;
  auto take = [&lowest](std::size_t v) {
    if (v != 0 && (lowest == 0 || v < lowest)) lowest = v;
  };
  while (std::getline(in, line)) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      take(ReadLimit("/sys/fs/cgroup" + path + "/memory.max"));
      take(ReadLimit("/sys/fs/cgroup/memory.max"));  // a namespace's own root
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      take(ReadLimit("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes"));
      take(ReadLimit("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
    }
  }
  return lowest;
}

std::size_t DefaultServerMemoryBudget() {
  static const std::size_t budget = ServerMemoryBudgetFor(CgroupMemoryLimit("/proc/self/cgroup"));
  return budget;
}

std::size_t ServerMemoryBudgetFor(std::size_t limit) {
  // Outside the budget: the allocator's slack (64 MiB), the base (about
  // 7 MiB) and 1,800 idle connections at 14 KiB (32 MiB with them); the
  // quarter of the rest, what the kernel charges the cgroup besides (socket
  // buffers, page tables) and the accounts' unreported batches.
  constexpr std::size_t kReserve = std::size_t{96} << 20;
  if (limit == 0) return kDefaultBudget;
  const std::size_t rest = limit > kReserve ? (limit - kReserve) / 4 * 3 : 0;
  return std::min(kDefaultBudget, std::max(limit / 4, rest));
}

}  // namespace kelm::rpc
