// The core-probe binary: exit status and standard error to the byte, against
// the real server, a closed port, a silent listener and bad command lines.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test/support/core_process.h"
#include "test/support/loopback_port.h"
#include "test/support/process.h"

namespace kelm::test {
namespace {

using namespace std::chrono_literals;

// Well above 2s, the longest -timeout passed here, so a probe that bounds itself ends first.
constexpr std::chrono::milliseconds kRunLimit(10000);

// Compared byte for byte, so a changed flag, help text or default in main.cc or ProbeOptions must
// be repeated here. Flags are listed alphabetically, not in the order main.cc declares them, and
// empty defaults are not shown.
constexpr char kUsage[] =
    "Usage of ./core-probe:\n"
    "  -addr string\n"
    "    \tThe server address, host:port (default \"127.0.0.1:50051\")\n"
    "  -sdk-version string\n"
    "    \tSent as the sdk-version metadata header if not empty\n"
    "  -timeout duration\n"
    "    \tBound on the whole check, connect included (default 1s)\n"
    "  -version string\n"
    "    \tThe version field of the request\n";

ProcessResult RunProbe(std::vector<std::string> args) {
  // This is argv[0], the name the expected usage text starts with, whatever path PROBE_BINARY
  // holds.
  args.insert(args.begin(), "./core-probe");
  return RunProcess(PROBE_BINARY, args, kRunLimit);
}

TEST(ProbeCliTest, HealthyServerExitsZeroSilently) {
  CoreProcess core;
  // Port 0 lets the system pick a free port, so the address can be built only after Start
  // succeeds.
  const Status started = core.Start(CORE_BINARY, {"-port", "0"});
  ASSERT_TRUE(started.ok()) << started.message();
  const std::string addr = "127.0.0.1:" + std::to_string(core.port());

  ProcessResult r = RunProbe({"-addr", addr});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // Mixes the "-flag=value" and "-flag value" spellings, both of which the parser must take.
  r = RunProbe({"-addr=" + addr, "-timeout=2s", "-version", "1.2.3", "-sdk-version", "0.4.2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The server is a separate process whose output may arrive after the probe has exited, hence the
  // wait.
  EXPECT_TRUE(core.WaitForStderr("SDK Version: 1.2.3\n", 10s)) << core.Stderr();
  core.End(SIGTERM);
}

TEST(ProbeCliTest, ClosedPortIsOneLineWithTheSystemsReason) {
  const LoopbackPort closed(/*listen=*/false);
  const ProcessResult r = RunProbe({"-addr", closed.addr()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "core-probe: rpc error: code = Unavailable desc = connection error: connect to " +
                closed.addr() + ": connection refused\n");
}

TEST(ProbeCliTest, SilentServerEndsAtTheTimeout) {
  // The kernel completes the handshake for a listening socket, so the connect succeeds and the
  // wait for an answer uses up the 300ms.
  const LoopbackPort silent(/*listen=*/true);
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = RunProbe({"-addr", silent.addr(), "-timeout", "300ms"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "core-probe: rpc error: code = DeadlineExceeded desc = context deadline exceeded\n");
  // The lower bound shows that the timeout ended the run, not an earlier failure.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + 3s);  // the probe bounds itself; margin for a loaded machine
}

TEST(ProbeCliTest, BadArgumentsExitTwoWithUsage) {
  // Some cases fail in the flag parser, others in main's own checks, all before any call is made.
  // "-1m" comes back as "-1m0s" because main formats the parsed duration, and "--" ends the flags,
  // so "-x" counts as a plain argument.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-timeout", "1"}, R"(invalid value "1" for flag -timeout: missing unit)"},
      {{"-timeout", "0s"}, "flag -timeout must be positive, not 0s"},
      {{"-timeout=-1m"}, "flag -timeout must be positive, not -1m0s"},
      {{"-addr", "localhost"},
       R"(invalid value "localhost" for flag -addr: missing port in address)"},
      {{"-addr", "h:99999"}, R"(invalid value "h:99999" for flag -addr: invalid port in address)"},
      {{"-port", "1"}, "flag provided but not defined: -port"},
      {{"-version"}, "flag needs an argument: -version"},
      {{"check"}, "unexpected argument: check"},
      {{"--", "-x"}, "unexpected argument: -x"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = RunProbe(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_EQ(r.err, c.message + "\n" + kUsage);
    EXPECT_EQ(r.out, "");
  }
  // Asking for help is no error: the same usage text, with no message line before it, and status
  // 0.
  const ProcessResult help = RunProbe({"-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, kUsage);
}

}  // namespace
}  // namespace kelm::test
