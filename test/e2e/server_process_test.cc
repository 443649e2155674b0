// The real binary as a process: its start-up line, the port it listens on,
// how it fails to listen and how it ends, its diagnostic log settings, and
// the bytes a connection sees before any call. Loopback only.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test/support/h2_client.h"
#include "test/support/process.h"

namespace kelm::test {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kStartTimeout = 10s;
constexpr std::chrono::milliseconds kEndTimeout = 10s;

// The head of every log line.
const std::string kDateTime = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// What every connection receives first: SETTINGS with the one entry
// SETTINGS_MAX_FRAME_SIZE = 16384.
const std::string kServerSettings("\x00\x00\x06\x04\x00\x00\x00\x00\x00\x00\x05\x00\x00\x40\x00",
                                  15);

// Whether one IPv6 socket here also takes IPv4 clients; the listener's
// address shows the family it chose.
bool DualStack() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int off = 0;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  const bool ok = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
                  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string ExpectedHost() { return DualStack() ? "[::]" : "0.0.0.0"; }

// A TCP socket bound on the wildcard address in the family the server uses,
// optionally listening. Port 0 picks a free one. With `reuse`, old
// connections on the port do not stand in the way, as for the server.
class WildcardSocket {
 public:
  WildcardSocket(uint16_t port, bool listening, bool reuse = false) {
    const bool v6 = DualStack();
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int on = 1;
    if (reuse) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc;
    if (v6) {
      const int off = 0;
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(port);
      rc = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(port);
      rc = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || (listening && listen(fd_, 16) != 0)) {
      close(fd_);
      fd_ = -1;
      return;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  ~WildcardSocket() {
    if (fd_ >= 0) close(fd_);
  }
  WildcardSocket(const WildcardSocket&) = delete;
  WildcardSocket& operator=(const WildcardSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port nobody listens on right now.
uint16_t FreePort() {
  WildcardSocket s(0, false);
  EXPECT_TRUE(s.ok());
  return s.port();
}

// The core binary, started and past its start-up line.
class Core {
 public:
  // Starts core with args (program name added) and waits for the first line
  // on stderr, which must be the start-up line.
  ::testing::AssertionResult Start(const std::vector<std::string>& args,
                                   const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {"./core"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (Status s = proc_.Start(CORE_BINARY, argv, env); !s.ok()) {
      return ::testing::AssertionFailure() << "cannot start core: " << s.message();
    }
    if (!proc_.WaitForStderr("\n", kStartTimeout)) {
      return ::testing::AssertionFailure() << "no line on stderr: \"" << proc_.Stderr() << "\"";
    }
    const std::string err = proc_.Stderr();
    startup_line_ = err.substr(0, err.find('\n') + 1);
    static const std::regex kLine("^" + kDateTime +
                                  R"(server listening at (\[::\]|0\.0\.0\.0):(\d{1,5})\n$)");
    std::smatch m;
    if (!std::regex_match(startup_line_, m, kLine)) {
      return ::testing::AssertionFailure() << "not a start-up line: \"" << err << "\"";
    }
    if (m[1] != ExpectedHost()) {
      return ::testing::AssertionFailure() << "host " << m[1] << ", want " << ExpectedHost();
    }
    port_ = static_cast<uint16_t>(std::stoi(m[2]));
    return ::testing::AssertionSuccess();
  }

  uint16_t port() const { return port_; }
  const std::string& startup_line() const { return startup_line_; }
  std::string Stderr() { return proc_.Stderr(); }
  bool WaitForStderr(std::string_view s) { return proc_.WaitForStderr(s, kStartTimeout); }

  // Ends it by `sig` and waits; it never writes to stdout.
  ProcessResult End(int sig = SIGKILL) {
    proc_.Signal(sig);
    ProcessResult r = proc_.Wait(kEndTimeout);
    EXPECT_EQ(r.out, "");
    return r;
  }

 private:
  ChildProcess proc_;
  uint16_t port_ = 0;
  std::string startup_line_;
};

// Raw bytes from the server until it ends the connection or `limit` passes.
struct Received {
  std::string bytes;
  bool ended = false;
};

Received ReadRaw(int fd, std::chrono::milliseconds limit) {
  Received r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return r;
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      r.bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      r.ended = true;
      return r;
    }
  }
}

std::string Printf(const char* format, unsigned value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

std::string Binary(unsigned v) {
  std::string digits;
  for (; v != 0; v >>= 1) digits.insert(digits.begin(), static_cast<char>('0' + (v & 1)));
  return digits;
}

TEST(ServerProcessTest, StartupLineShowsTheChosenPortThatClientsReach) {
  Core core;
  ASSERT_TRUE(core.Start({"-port", "0"}));
  ASSERT_NE(core.port(), 0);

  std::vector<std::string> hosts = {"127.0.0.1"};
  if (DualStack()) hosts.emplace_back("::1");
  for (const auto& host : hosts) {
    H2Client client;
    ASSERT_TRUE(client.Connect(core.port(), host)) << host;
    EXPECT_TRUE(client.Handshake()) << host;
  }
  EXPECT_EQ(core.Stderr(), core.startup_line());
  core.End();
}

TEST(ServerProcessTest, EveryFormOfThePortGivesThatPort) {
  const unsigned p = FreePort();
  const std::string dec = std::to_string(p);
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
    Core core;
    ASSERT_TRUE(core.Start(args)) << label;
    EXPECT_EQ(core.port(), p) << label;
    const ProcessResult r = core.End();
    EXPECT_EQ(r.term_signal, SIGKILL) << label;
  }
}

TEST(ServerProcessTest, ArgumentsAfterTheEndOfParsingLeaveTheDefaultPort) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"serve", "-port", "1"},
      {"--", "-port", "1"},
      {"-", "-port", "1"},
  };
  for (const auto& args : cases) {
    const std::string label = ::testing::PrintToString(args);
    {
      const WildcardSocket probe(50051, true, true);
      if (!probe.ok()) GTEST_SKIP() << "port 50051 is in use on this machine";
    }
    Core core;
    const auto started = core.Start(args);
    if (!started && core.Stderr().find("address already in use") != std::string::npos) {
      GTEST_SKIP() << "port 50051 was taken meanwhile";
    }
    ASSERT_TRUE(started) << label;
    EXPECT_EQ(core.port(), 50051) << label;
    core.End();
  }
}

TEST(ServerProcessTest, PortsOutOfRangeFailBeforeAnySocket) {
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
    Core old_core;
    ASSERT_TRUE(old_core.Start({"-port", std::to_string(port)})) << sig;
    H2Client closes, stays;
    ASSERT_TRUE(closes.Connect(port));
    ASSERT_TRUE(stays.Connect(port));
    for (H2Client* c : {&closes, &stays}) {
      ASSERT_TRUE(c->Handshake());
      // Once the PING is answered the server has read all we sent, so its end
      // closes with a FIN (which lingers), not a reset.
      ASSERT_TRUE(c->Send(PingFrame({7, 7, 7, 7, 7, 7, 7, 7})));
      std::optional<Frame> f;
      do {
        f = c->ReadFrame(5s);
      } while (f && !(f->type == kPing && f->ack()));
      ASSERT_TRUE(f.has_value());
    }

    const ProcessResult r = old_core.End(sig);
    EXPECT_EQ(r.term_signal, sig);
    EXPECT_TRUE(closes.WaitClosed(5s));
    EXPECT_TRUE(stays.WaitClosed(5s));
    closes.Close();
    {
      const WildcardSocket plain(port, false);  // without address reuse
      EXPECT_FALSE(plain.ok()) << "nothing lingers, so this shows nothing";
    }

    Core new_core;
    ASSERT_TRUE(new_core.Start({"-port", std::to_string(port)})) << sig;
    EXPECT_EQ(new_core.port(), port);
    H2Client client;
    ASSERT_TRUE(client.Connect(port));
    EXPECT_TRUE(client.Handshake());
    new_core.End();
  }
}

// Started with no standard error at all, its log writes fail; that is no
// reason to end, and no socket may take the place of the missing stream.
TEST(ServerProcessTest, ClosedStandardErrorIsNoReasonToEnd) {
  const uint16_t port = FreePort();
  SpawnOutput output;
  output.err = SpawnOutput::kClosed;
  const StatusOr<pid_t> spawned =
      Spawn(CORE_BINARY, {"./core", "-port", std::to_string(port)}, output);
  ASSERT_TRUE(spawned.ok()) << spawned.status().message();
  const pid_t pid = *spawned;

  int status = 0;
  bool ended = false;
  Received got;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    H2Client client;
    if (client.Connect(port)) {
      got = ReadRaw(client.fd(), 2s);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!ended) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
  }
  EXPECT_FALSE(ended) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                      << ", exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_EQ(got.bytes, kServerSettings);
  if (!ended) {
    kill(pid, SIGKILL);  // our own child, not yet reaped
    waitpid(pid, &status, 0);
  }
}

TEST(ServerProcessTest, TerminatingSignalsEndItAtOnceWithNothingWritten) {
  for (const int sig : {SIGINT, SIGHUP, SIGTERM}) {
    Core core;
    ASSERT_TRUE(core.Start({"-port", "0"})) << sig;
    H2Client client;  // an open connection does not hold the process up
    ASSERT_TRUE(client.Connect(core.port()));
    ASSERT_TRUE(client.Handshake());

    const ProcessResult r = core.End(sig);
    EXPECT_EQ(r.term_signal, sig);
    EXPECT_EQ(r.exit_code, -1) << sig;
    EXPECT_EQ(r.err, core.startup_line()) << sig;
    EXPECT_TRUE(client.WaitClosed(5s)) << sig;
  }
}

TEST(ServerProcessTest, DiagnosticLogFollowsItsEnvironmentSettings) {
  enum class Lines { kNone, kText, kJson };
  const struct {
    std::vector<std::string> env;
    Lines lines;
  } cases[] = {
      {{}, Lines::kNone},
      {{"RPC_LOG_SEVERITY=WARNING"}, Lines::kNone},
      {{"RPC_LOG_VERBOSITY=99"}, Lines::kNone},
      {{"RPC_LOG_FORMAT=json"}, Lines::kNone},
      {{"RPC_LOG_SEVERITY=INFO"}, Lines::kText},
      {{"RPC_LOG_SEVERITY=info", "RPC_LOG_VERBOSITY=2"}, Lines::kText},
      {{"RPC_LOG_SEVERITY=INFO", "RPC_LOG_FORMAT=json"}, Lines::kJson},
      {{"RPC_LOG_SEVERITY=info", "RPC_LOG_FORMAT=JSON"}, Lines::kJson},
  };
  const std::regex text_line("^" + kDateTime + R"(INFO: \[(core|transport)\] .+$)");
  const std::regex json_line(R"(^\{"message":"\[(core|transport)\] .+","severity":"INFO"\}$)");
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.env);
    Core core;
    ASSERT_TRUE(core.Start({"-port", "0"}, c.env)) << label;

    // Connections that end: one the client drops after set-up, one that
    // opens with HTTP/1.1 and is dropped by the server.
    {
      H2Client dropped;
      ASSERT_TRUE(dropped.Connect(core.port()));
      ASSERT_TRUE(dropped.Handshake());
    }
    H2Client http1;
    ASSERT_TRUE(http1.Connect(core.port()));
    ASSERT_TRUE(http1.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(http1.WaitClosed(5s));

    if (c.lines == Lines::kNone) {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(core.Stderr(), core.startup_line()) << label;
      core.End();
      continue;
    }
    EXPECT_TRUE(core.WaitForStderr("[transport] ")) << label;
    const std::string err = core.Stderr();
    ASSERT_EQ(err.rfind(core.startup_line(), 0), 0u) << label << ": " << err;
    const std::string diag = err.substr(core.startup_line().size());
    const std::regex& line_form = c.lines == Lines::kText ? text_line : json_line;
    bool core_tag = false, transport_tag = false;
    std::size_t begin = 0;
    while (begin < diag.size()) {
      const std::size_t end = diag.find('\n', begin);
      ASSERT_NE(end, std::string::npos) << label << ": unterminated line in " << diag;
      const std::string line = diag.substr(begin, end - begin);
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, line_form)) << label << ": " << line;
      if (m.size() > 1) (m[1] == "core" ? core_tag : transport_tag) = true;
      begin = end + 1;
    }
    EXPECT_TRUE(core_tag) << label << ": " << diag;
    EXPECT_TRUE(transport_tag) << label << ": " << diag;
    core.End();
  }
}

TEST(ServerProcessTest, SilentClientGetsOnlyTheServerSettingsAndOthersAreServed) {
  Core core;
  ASSERT_TRUE(core.Start({"-port", "0"}));
  H2Client silent;
  ASSERT_TRUE(silent.Connect(core.port()));
  const Received got = ReadRaw(silent.fd(), 300ms);
  EXPECT_FALSE(got.ended);
  EXPECT_EQ(got.bytes, kServerSettings);

  H2Client other;
  ASSERT_TRUE(other.Connect(core.port()));
  EXPECT_TRUE(other.Handshake());
  EXPECT_EQ(core.Stderr(), core.startup_line());
  core.End();
}

TEST(ServerProcessTest, WrongOpeningGetsTheSettingsThenTheEndWithoutGoaway) {
  const std::string preface(kClientPreface);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"HTTP/1.1 request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"PING first", preface + PingFrame({1, 2, 3, 4, 5, 6, 7, 8})},
      {"WINDOW_UPDATE first", preface + WindowUpdateFrame(0, 1000)},
      {"HEADERS first", preface + HeadersFrameFromBlock(1, "\x83", true)},
      {"wrong preface", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + SettingsFrame({})},
  };
  Core core;
  ASSERT_TRUE(core.Start({"-port", "0"}));
  for (const auto& c : cases) {
    H2Client client;
    ASSERT_TRUE(client.Connect(core.port()));
    ASSERT_TRUE(client.Send(c.bytes));
    const Received got = ReadRaw(client.fd(), 5s);
    EXPECT_TRUE(got.ended) << c.name;
    EXPECT_EQ(got.bytes, kServerSettings) << c.name;
  }
  EXPECT_EQ(core.Stderr(), core.startup_line());
  core.End();
}

// A real client, Debian's python3-grpcio, against the binary.
TEST(ServerProcessTest, GrpcioClientSeesTheAnswerAndTheRefusals) {
  Core core;
  ASSERT_TRUE(core.Start({"-port", "0"}));
  const ProcessResult r =
      RunProcess("/usr/bin/python3",
                 {"/usr/bin/python3", GRPC_SMOKE_SCRIPT, std::to_string(core.port()),
                  "/core.Core/Check", "/core.Core/X", "/x.Y/Check"},
                 60s);
  if (r.exit_code == 77) GTEST_SKIP() << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "/core.Core/Check OK 080112026f6b\n"
            "/core.Core/X UNIMPLEMENTED unknown method X for service core.Core\n"
            "/x.Y/Check UNIMPLEMENTED unknown service x.Y\n");
  // Only the answered call logs, its two lines; refusals log nothing.
  const std::string log = core.Stderr().substr(core.startup_line().size());
  EXPECT_THAT(log, testing::MatchesRegex("[0-9/]{10} [0-9:]{8} metadata: \\[\\]\n"
                                         "[0-9/]{10} [0-9:]{8} SDK Version: v1\n"));
  core.End();
}

}  // namespace
}  // namespace kelm::test
