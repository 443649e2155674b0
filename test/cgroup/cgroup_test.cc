// The real server in a memory cgroup of 512 MiB, with its default options:
// under the memory attacks it stays within the budget it takes from the
// cgroup's limit plus the allocator's slack, never reaches the limit (so the
// kernel neither reclaims from it nor kills it), and a well-behaved client is
// served throughout. Creating the cgroup takes root; where none can be
// created, and in sanitized builds, the tests are skipped, saying why.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rpc/server_memory.h"
#include "test/hostile/attacks.h"
#include "test/hostile/hostile_fixture.h"

namespace kelm::test {
namespace {

constexpr std::size_t kLimit = 512 * kMiB;
// What the allocator keeps beside what the server accounts, as the memory
// tests allow it.
constexpr std::size_t kSlack = 64 * kMiB;
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes `text` in one write(2), as the cgroup files want it; "" or why not.
std::string WriteFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return path + ": " + std::strerror(errno);
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int error = errno;
  close(fd);
  return ok ? "" : path + ": " + std::strerror(error);
}

// The value after `key` in a file of "key value" lines; 0 if absent.
uint64_t Field(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string k;
  uint64_t v = 0;
  while (in >> k >> v) {
    if (k == key) return v;
  }
  return 0;
}

uint64_t Number(const std::string& text) {
  try {
    return std::stoull(text);
  } catch (...) {
    return 0;
  }
}

// A memory cgroup of our own, below the cgroup this process is in (so what
// the cgroup above bounds still holds) or else at the root, where the server
// finds its limit: cgroup v2 `memory.max` under /sys/fs/cgroup, or v1
// `memory.limit_in_bytes` under /sys/fs/cgroup/memory.
class MemoryCgroup {
 public:
  struct Counters {
    uint64_t oom = 0;       // v2: times the cgroup ran out of memory; v1: out of it now
    uint64_t oom_kill = 0;  // processes it killed for it
    uint64_t at_limit = 0;  // times a charge met the limit (v1 failcnt, v2 "max" events)
    uint64_t peak = 0;      // the cgroup's highest usage, bytes
  };

  // Null, with why in `why_not`, where none can be made.
  static std::unique_ptr<MemoryCgroup> Create(std::size_t limit, std::string* why_not) {
    const bool v2 =
        ReadFile("/sys/fs/cgroup/cgroup.controllers").find("memory") != std::string::npos;
    const std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
    if (!v2 && access((root + "/memory.limit_in_bytes").c_str(), F_OK) != 0) {
      *why_not = "no memory controller at /sys/fs/cgroup (v2) or /sys/fs/cgroup/memory (v1)";
      return nullptr;
    }
    std::vector<std::string> parents;
    if (const std::string own = OwnPath(v2); !own.empty() && own != "/") {
      parents.push_back(root + own);
    }
    parents.push_back(root);
    const std::string name = "/core-test-" + std::to_string(getpid());
    for (const std::string& parent : parents) {
      std::string why = v2 ? EnableMemory(parent) : "";
      auto cgroup = std::unique_ptr<MemoryCgroup>(new MemoryCgroup(parent + name, v2));
      if (why.empty() && mkdir(cgroup->dir_.c_str(), 0755) != 0) {
        why = cgroup->dir_ + ": " + std::strerror(errno);
        cgroup->dir_.clear();
      }
      if (why.empty()) {
        why = WriteFile(cgroup->dir_ + (v2 ? "/memory.max" : "/memory.limit_in_bytes"),
                        std::to_string(limit));
      }
      if (why.empty()) {
        // No swap either, where there is any: what does not fit is a fault.
        if (v2) {
          WriteFile(cgroup->dir_ + "/memory.swap.max", "0");
        } else {
          WriteFile(cgroup->dir_ + "/memory.memsw.limit_in_bytes", std::to_string(limit));
        }
        return cgroup;
      }
      *why_not += (why_not->empty() ? "" : "; ") + why;
    }
    return nullptr;
  }

  ~MemoryCgroup() { Remove(); }
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;

  const std::string& dir() const { return dir_; }
  std::string procs() const { return dir_ + "/cgroup.procs"; }
  bool Holds(pid_t pid) const {
    std::istringstream in(ReadFile(procs()));
    for (pid_t p = 0; in >> p;) {
      if (p == pid) return true;
    }
    return false;
  }

  Counters Read() const {
    Counters c;
    if (v2_) {
      const std::string events = ReadFile(dir_ + "/memory.events");
      c.oom = Field(events, "oom");
      c.oom_kill = Field(events, "oom_kill");
      c.at_limit = Field(events, "max");
      c.peak = Number(ReadFile(dir_ + "/memory.peak"));
    } else {
      const std::string control = ReadFile(dir_ + "/memory.oom_control");
      c.oom = Field(control, "under_oom");
      c.oom_kill = Field(control, "oom_kill");
      c.at_limit = Number(ReadFile(dir_ + "/memory.failcnt"));
      c.peak = Number(ReadFile(dir_ + "/memory.max_usage_in_bytes"));
    }
    return c;
  }

  // Once nothing runs in it; a process just ended may take a moment to leave.
  bool Remove() {
    if (dir_.empty()) return true;
    for (int i = 0; i < 100; ++i) {
      if (rmdir(dir_.c_str()) == 0 || errno == ENOENT) {
        dir_.clear();
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  MemoryCgroup(std::string dir, bool v2) : dir_(std::move(dir)), v2_(v2) {}

  // This process's cgroup: "0::/path" (v2), "N:...memory...:/path" (v1).
  static std::string OwnPath(bool v2) {
    std::istringstream in(ReadFile("/proc/self/cgroup"));
    for (std::string line; std::getline(in, line);) {
      const auto first = line.find(':');
      const auto second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
      if (v2 ? controllers == ",," : controllers.find(",memory,") != std::string::npos) {
        return line.substr(second + 1);
      }
    }
    return "";
  }

  // A v2 cgroup's children get the memory files once the parent hands them
  // the controller (refused where the parent itself holds processes).
  static std::string EnableMemory(const std::string& parent) {
    if (ReadFile(parent + "/cgroup.subtree_control").find("memory") != std::string::npos) {
      return "";
    }
    return WriteFile(parent + "/cgroup.subtree_control", "+memory");
  }

  std::string dir_;
  bool v2_;
};

class CgroupTest : public HostileTest {
 protected:
  void SetUp() override {
    if (kSanitized) {
      // Shadow memory, redzones and quarantine grow with what the server
      // holds: a limit sized for the server ends a sanitized one.
      GTEST_SKIP() << "a sanitized server's memory is mostly the sanitizer's";
    }
    std::string why;
    cgroup_ = MemoryCgroup::Create(kLimit, &why);
    if (!cgroup_) GTEST_SKIP() << "no memory cgroup can be created here: " << why;
    budget_ = rpc::ServerMemoryBudgetFor(kLimit);
    memory_bound_ = budget_ + kSlack;
    // The server's own options, nothing overridden.
    Start(CGROUP_EXEC, {cgroup_->procs(), CORE_BINARY, "-port", "0"});
    ASSERT_TRUE(cgroup_->Holds(server_.pid())) << "the server is not in " << cgroup_->dir();
  }

  void TearDown() override {
    if (!cgroup_) return;
    const MemoryCgroup::Counters c = cgroup_->Read();
    std::printf(
        "[ figures  ] cgroup of %zu MiB, server budget %zu MiB: cgroup peak %.1f MiB, "
        "server VmHWM %.1f MiB, oom %llu, oom_kill %llu, at the limit %llu times\n",
        kLimit / kMiB, budget_ / kMiB, static_cast<double>(c.peak) / kMiB,
        static_cast<double>(server_.PeakRss()) / kMiB, static_cast<unsigned long long>(c.oom),
        static_cast<unsigned long long>(c.oom_kill), static_cast<unsigned long long>(c.at_limit));
    EXPECT_EQ(c.oom_kill, 0u) << "the kernel killed a process of the cgroup";
    EXPECT_EQ(c.oom, 0u) << "the cgroup ran out of memory";
    EXPECT_EQ(c.at_limit, 0u) << "the server reached its cgroup's limit";
    EXPECT_LT(c.peak, kLimit) << "the cgroup's usage reached its limit";
    HostileTest::TearDown();
    server_.End();
    EXPECT_TRUE(cgroup_->Remove()) << "could not remove " << cgroup_->dir();
  }

  std::unique_ptr<MemoryCgroup> cgroup_;
  std::size_t budget_ = 0;
};

TEST_F(CgroupTest, HpackBombsOn64Connections) {
  const AttackOutcome o = HpackBombs([this] { return Attacker(); }, 64, 16);
  EXPECT_EQ(o.answered, 0u);
  // 1,024 bombs of 16 MB: most cannot be held within the budget.
  EXPECT_GE(o.refused, 64u * 16 / 2);
  EXPECT_EQ(ChecksRun("bomb"), 0u);
  ExpectMemoryReturns();
}

TEST_F(CgroupTest, ManyConnectionsEachNearItsBufferedRequestBudget) {
  const AttackOutcome o = UploadsNearTheirBudget([this] { return Attacker(); }, 200, 8);
  std::printf("[ figures  ] %zu calls refused, %zu answered\n", o.refused, o.answered);
  EXPECT_EQ(o.answered, 0u) << "a call that never ended was answered";
  EXPECT_TRUE(o.in_time) << "a call could neither send nor was refused";
  EXPECT_GE(o.refused, 1000u) << "calls of 3.5 MiB were all held";
  ExpectMemoryReturns();
}

}  // namespace
}  // namespace kelm::test
