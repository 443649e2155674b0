// The real binary against faults of its standard error: a pipe that nobody
// reads, and one with no reader at all. What holds: calls stall without
// spinning and no log line is lost, or the next line ends the process by
// SIGPIPE. Loopback only.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test/faults/fault_support.h"
#include "test/support/core_process.h"
#include "test/support/h2_client.h"

namespace kelm::test::faults {
namespace {

using namespace std::chrono_literals;

// Log lines of one connection's calls, in the order the log has them.
struct LogCheck {
  std::map<int, std::vector<std::string>> per_connection;
  std::vector<std::string> bad_lines;
};

// Every line after the start-up line must be one of Check's two lines, for
// a call labelled c<connection>-<call>.
LogCheck SplitLog(const std::string& log) {
  static const std::regex kLine(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (metadata: \[|SDK Version: )c(\d+)-(\d+)\]?)");
  LogCheck out;
  std::size_t begin = log.find('\n') + 1;
  while (begin < log.size()) {
    std::size_t end = log.find('\n', begin);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(begin, end - begin);
    begin = end + 1;
    std::smatch m;
    if (!std::regex_match(line, m, kLine) || (m[1] == "metadata: [") != line.ends_with("]")) {
      out.bad_lines.push_back(line);
      continue;
    }
    out.per_connection[std::stoi(m[2])].push_back((m[1] == "metadata: [" ? "m" : "s") + m[3].str());
  }
  return out;
}

TEST(ProcessFaultsTest, FullStderrPipeStallsCallsWithoutSpinningAndLosesNoLine) {
  CoreProcess core;
  const Status started = core.StartWithStderrPipe(CORE_BINARY, {"-port", "0"}, 4096);
  ASSERT_TRUE(started.ok()) << started.message();
  const int log_in = core.stderr_pipe();
  const uint16_t port = core.port();
  std::string log = core.startup_line();

  // Two connections, so that on two cores both event loops meet the full
  // pipe: one blocks in write(2), the other waits for the logger's lock.
  constexpr int kConnections = 2;
  constexpr int kCalls = 150;  // ~10 KiB of log, over twice the pipe
  std::vector<std::unique_ptr<H2Client>> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(std::make_unique<H2Client>());
    ASSERT_TRUE(clients.back()->Connect(port));
    ASSERT_TRUE(clients.back()->Handshake());
    std::string calls;
    for (int i = 0; i < kCalls; ++i) {
      const std::string label = "c" + std::to_string(c) + "-" + std::to_string(i);
      calls += CheckCall(*clients.back(), 1 + 2 * i, label, label);
    }
    ASSERT_TRUE(clients.back()->Send(calls));
  }
  std::vector<std::size_t> answered(kConnections, 0), failed(kConnections, 0);
  for (int c = 0; c < kConnections; ++c) {
    answered[c] = ReadAnswers(*clients[c], kCalls, 500ms, &failed[c]);
    EXPECT_LT(answered[c], static_cast<std::size_t>(kCalls)) << "pipe not full for " << c;
  }
  EXPECT_LE(CpuSecondsWhileWaiting(core.pid()), kIdleCpuSeconds);

  std::mutex mu;
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    char buf[4096];
    while (!stop) {
      pollfd p{log_in, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(log_in, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu);
      log.append(buf, static_cast<std::size_t>(n));
    }
  });
  for (int c = 0; c < kConnections; ++c) {
    answered[c] += ReadAnswers(*clients[c], kCalls - answered[c], kCallTimeout, &failed[c]);
    EXPECT_EQ(answered[c], static_cast<std::size_t>(kCalls)) << c;
    EXPECT_EQ(failed[c], 0u) << c;
  }
  // Lines are written before the answers leave, so all are in the pipe now.
  std::this_thread::sleep_for(200ms);
  stop = true;
  drain.join();
  core.CloseStderrPipe();

  LogCheck got = SplitLog(log);
  EXPECT_TRUE(got.bad_lines.empty()) << got.bad_lines.front();
  for (int c = 0; c < kConnections; ++c) {
    std::vector<std::string> want;
    for (int i = 0; i < kCalls; ++i) {
      want.push_back("m" + std::to_string(i));
      want.push_back("s" + std::to_string(i));
    }
    EXPECT_EQ(got.per_connection[c], want) << "connection " << c;
  }
}

TEST(ProcessFaultsTest, StderrPipeWithoutReaderEndsItBySigpipeAtTheNextLine) {
  CoreProcess core;
  const Status started = core.StartWithStderrPipe(CORE_BINARY, {"-port", "0"});
  ASSERT_TRUE(started.ok()) << started.message();
  core.CloseStderrPipe();

  // A connection writes nothing to the log, so the process lives on.
  H2Client client;
  ASSERT_TRUE(client.Connect(core.port()));
  ASSERT_TRUE(client.Handshake());
  EXPECT_FALSE(core.WaitExit(300ms).has_value());

  // The call's first log line meets the broken pipe.
  ASSERT_TRUE(client.Send(CheckCall(client, 1, "x", "y")));
  const auto ended = core.WaitExit(kCallTimeout);
  ASSERT_TRUE(ended.has_value()) << "still running";
  EXPECT_EQ(ended->exit_code, -1) << "it exited";
  EXPECT_EQ(ended->term_signal, SIGPIPE);
}

}  // namespace
}  // namespace kelm::test::faults
