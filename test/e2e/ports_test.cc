// The real binary's ports: the start-up line names the one it took, every
// form of -port gives that port, the default, ports out of range, a port
// held by another listener, and binding again while old connections
// linger. Loopback only.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "test/e2e/e2e_support.h"
#include "test/support/core_process.h"
#include "test/support/h2_client.h"
#include "test/support/process.h"

namespace kelm::test {
namespace {

using namespace std::chrono_literals;

// `format` must hold exactly one conversion, for an unsigned.
std::string Printf(const char* format, unsigned value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// Takes the lowest bit first and puts each digit in front: 6 builds "0", "10", "110". Zero yields
// no digits, so the value must not be zero.
std::string Binary(unsigned v) {
  std::string digits;
  for (; v != 0; v >>= 1) digits.insert(digits.begin(), static_cast<char>('0' + (v & 1)));
  return digits;
}

TEST(ServerProcessTest, StartupLineShowsTheChosenPortThatClientsReach) {
  CoreProcess core;
  ASSERT_TRUE(StartCore(core, {"-port", "0"}));
  ASSERT_NE(core.port(), 0);

  std::vector<std::string> hosts = {"127.0.0.1"};
  if (DualStack()) hosts.emplace_back("::1");
  for (const auto& host : hosts) {
    H2Client client;
    ASSERT_TRUE(client.Connect(core.port(), host)) << host;
    EXPECT_TRUE(client.Handshake()) << host;
  }
  // Compared again after the handshakes: serving clients must add nothing to the log.
  EXPECT_EQ(core.Stderr(), core.startup_line());
  EndCore(core);
}

TEST(ServerProcessTest, EveryFormOfThePortGivesThatPort) {
  // The cases share one port, so each server has to be gone before the next one starts.
  const unsigned p = FreePort();
  const std::string dec = std::to_string(p);
  // For port 40000 these include +40000, 0x9C40, 0o116100, 0116100 and 4_0000. Where -port is
  // repeated, the last value wins.
  const std::vector<std::vector<std::string>> cases = {
      {"-port", dec},
      {"-port=" + dec},
      {"--port", dec},
      {"--port=" + dec},
      {"-port", "+" + dec},
      {"-port", Printf("0x%X", p)},
      {"-port", Printf("0X%x", p)},
      {"-port", Printf("0x_%x", p)},
      {"-port", Printf("0o%o", p)},
      {"-port", Printf("0O%o", p)},
      {"-port", Printf("0%o", p)},
      {"-port", "0b" + Binary(p)},
      {"-port", dec.substr(0, 1) + "_" + dec.substr(1)},
      {"-port", "1", "-port", dec},
      {"-port=1", "--port=" + Printf("0x%x", p)},
  };
  for (const auto& args : cases) {
    const std::string label = ::testing::PrintToString(args);
    CoreProcess core;
    ASSERT_TRUE(StartCore(core, args)) << label;
    EXPECT_EQ(core.port(), p) << label;
    const ProcessResult r = EndCore(core);
    // SIGKILL is EndCore's default; another result would mean the server had already ended by
    // itself.
    EXPECT_EQ(r.term_signal, SIGKILL) << label;
  }
}

TEST(ServerProcessTest, ArgumentsAfterTheEndOfParsingLeaveTheDefaultPort) {
  // "serve", "--" and "-" each end flag parsing, so the "-port 1" behind them is never read.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"serve", "-port", "1"},
      {"--", "-port", "1"},
      {"-", "-port", "1"},
  };
  for (const auto& args : cases) {
    const std::string label = ::testing::PrintToString(args);
    {
      // Address reuse keeps connections left by an earlier case from causing a skip, while a live
      // listener still does. The block releases the port before the server starts.
      const WildcardSocket probe(50051, true, true);
      if (!probe.ok()) GTEST_SKIP() << "port 50051 is in use on this machine";
    }
    CoreProcess core;
    const auto started = StartCore(core, args);
    // The port can be taken between the probe and the start. Only that error skips the test; other
    // failures reach the assertion.
    if (!started && core.Stderr().find("address already in use") != std::string::npos) {
      GTEST_SKIP() << "port 50051 was taken meanwhile";
    }
    ASSERT_TRUE(started) << label;
    EXPECT_EQ(core.port(), 50051) << label;
    EndCore(core);
  }
}

TEST(ServerProcessTest, PortsOutOfRangeFailBeforeAnySocket) {
  // These all fit a signed 64-bit integer, so the flag parser accepts them and the failure comes
  // from listening, with exit code 1 instead of the parser's 2. 0x10000 is shown as 65536 because
  // the message prints the number, not the text typed.
  const struct {
    std::string arg;
    std::string shown;  // the port as the failure text writes it
  } cases[] = {
      {"65536", "65536"},
      {"-1", "-1"},
      {"0x10000", "65536"},
      {"-0o1", "-1"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = RunProcess(CORE_BINARY, {"./core", "-port", c.arg}, kEndTimeout);
    EXPECT_EQ(r.exit_code, 1) << c.arg;
    EXPECT_EQ(r.out, "") << c.arg;
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("^" + kDateTime + "failed to listen: listen tcp: address " + c.shown +
                          ": invalid port\n$")))
        << c.arg << ": " << r.err;
  }
}

TEST(ServerProcessTest, PortHeldByAnotherListenerFailsWithTheBindError) {
  // Stays in scope for the whole run, so the port is held when the server tries to bind.
  const WildcardSocket holder(0, true);
  ASSERT_TRUE(holder.ok());
  const std::string port = std::to_string(holder.port());
  const ProcessResult r = RunProcess(CORE_BINARY, {"./core", "-port", port}, kEndTimeout);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      std::regex_match(r.err, std::regex("^" + kDateTime + "failed to listen: listen tcp :" + port +
                                         ": bind: address already in use\n$")))
      << r.err;
}

// The old process's connections linger (TIME_WAIT after the client closed,
// FIN_WAIT_2 while it has not); the new process still binds at once.
TEST(ServerProcessTest, NewProcessBindsWhileConnectionsOfTheEndedOneLinger) {
  for (const int sig : {SIGKILL, SIGINT}) {
    const uint16_t port = FreePort();
    CoreProcess old_core;
    ASSERT_TRUE(StartCore(old_core, {"-port", std::to_string(port)})) << sig;
    H2Client closes, stays;
    ASSERT_TRUE(closes.Connect(port));
    ASSERT_TRUE(stays.Connect(port));
    for (H2Client* c : {&closes, &stays}) {
      ASSERT_TRUE(c->Handshake());
      // Once the PING is answered the server has read all we sent, so its end
      // closes with a FIN (which lingers), not a reset.
      ASSERT_TRUE(c->Send(PingFrame({7, 7, 7, 7, 7, 7, 7, 7})));
      std::optional<Frame> f;
      // Other frames may arrive before the PING's answer and are passed over. An empty result ends
      // the loop and fails the assertion after it.
      do {
        f = c->ReadFrame(5s);
      } while (f && !(f->type == kPing && f->ack()));
      ASSERT_TRUE(f.has_value());
    }

    const ProcessResult r = EndCore(old_core, sig);
    // SIGINT has to show as the terminating signal too, so a server that caught it and exited with
    // a status would fail here.
    EXPECT_EQ(r.term_signal, sig);
    // Both clients wait for the server's end before either closes. The side that closes first
    // keeps the lingering state, and it has to be the server's for its port to be affected.
    EXPECT_TRUE(closes.WaitClosed(5s));
    EXPECT_TRUE(stays.WaitClosed(5s));
    closes.Close();
    {
      // This is the control for the start below: if a plain bind succeeded, the new server's
      // success would say nothing about address reuse.
      const WildcardSocket plain(port, false);  // without address reuse
      EXPECT_FALSE(plain.ok()) << "nothing lingers, so this shows nothing";
    }

    CoreProcess new_core;
    // `stays` is still open, so the new server binds with both kinds of old connection present.
    ASSERT_TRUE(StartCore(new_core, {"-port", std::to_string(port)})) << sig;
    EXPECT_EQ(new_core.port(), port);
    H2Client client;
    ASSERT_TRUE(client.Connect(port));
    EXPECT_TRUE(client.Handshake());
    EndCore(new_core);
  }
}

}  // namespace
}  // namespace kelm::test
