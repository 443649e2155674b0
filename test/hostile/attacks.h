// The memory attacks that more than one test runs against a server: the
// memory tests with a shortened budget, the cgroup test at the defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "test/hostile/hostile_fixture.h"

namespace kelm::test {

// Opens one attacking connection, handshake done.
using Connect = std::function<std::unique_ptr<H2Client>()>;

struct AttackOutcome {
  std::size_t refused = 0;   // streams reset with REFUSED_STREAM
  std::size_t answered = 0;  // streams that got a header block
  bool in_time = true;       // every call was refused or sent whole before the deadline
};

// A header block of about 4 KB that decodes to 16 MB: the head, then 4,000
// references to one 4 KiB dynamic-table entry that the first block adds.
std::string BombBlock(bool first);

// Sends `streams` bomb calls that never send their message; reads what comes
// back until the server closes, every stream ended or `timeout` passed.
Outcomes Bomb(H2Client& a, uint32_t streams, std::chrono::milliseconds timeout);

std::size_t Refused(const Outcomes& o);

// `connections` connections each with `streams` bomb calls, from two
// sending threads (the attack shares the machine with the server and the
// monitor).
AttackOutcome HpackBombs(const Connect& connect, int connections, uint32_t streams);

// `connections` connections each with `calls` calls that announce 4 MiB and
// send 3.5 MiB of it as fast as flow control lets them, never the end.
AttackOutcome UploadsNearTheirBudget(const Connect& connect, int connections, uint32_t calls);

}  // namespace kelm::test
