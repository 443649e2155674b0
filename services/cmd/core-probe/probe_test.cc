/*
 * Probes servers on the loopback interface and compares the string that Probe returns with an
 * exact expected line: empty for a healthy answer, one "core-probe: ..." line otherwise. Most
 * cases run against a TestServer that hosts a FixedServer, the bare default base or no service.
 * The HTTP error case runs against a raw socket that sends hand-built HTTP/2 frames. In each test
 * the implementation is declared before the server that gets a pointer to it, so it is destroyed
 * after that server.
 */
#include "services/cmd/core-probe/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "services/proto/core_grpc.pb.h"
#include "test/support/h2_frames.h"
#include "test/support/test_server.h"

namespace core {
namespace {

using namespace std::chrono_literals;

// Answers with a fixed result and remembers what the probe sent.
class FixedServer : public UnimplementedCoreServer {
 public:
  explicit FixedServer(kelm::Status status, bool healthy = true, std::string message = "ok")
      : status_(std::move(status)), healthy_(healthy), message_(std::move(message)) {}

  kelm::StatusOr<std::unique_ptr<HealthCheckResponse>> Check(
      kelm::rpc::CallContext& ctx, const HealthCheckRequest& request) override {
    {
      // The accessors run on the test's thread while the server is still up, so recording and
      // copying out take the same lock.
      std::lock_guard lock(mu_);
      versions_.push_back(request.version());
      const kelm::rpc::Metadata* md = ctx.incoming_metadata();
      for (const std::string& v : md->Get("sdk-version")) sdk_versions_.push_back(v);
    }
    // Recording comes first, so a call that is answered with a failure is remembered too.
    if (!status_.ok()) return status_;
    auto out = std::make_unique<HealthCheckResponse>();
    out->set_status(healthy_);
    out->set_message(message_);
    return out;
  }

  std::vector<std::string> versions() {
    std::lock_guard lock(mu_);
    return versions_;
  }
  std::vector<std::string> sdk_versions() {
    std::lock_guard lock(mu_);
    return sdk_versions_;
  }

 private:
  const kelm::Status status_;
  const bool healthy_;
  const std::string message_;
  std::mutex mu_;
  std::vector<std::string> versions_, sdk_versions_;
};

ProbeOptions At(const kelm::test::TestServer& server) {
  ProbeOptions o;
  o.addr = "127.0.0.1:" + std::to_string(server.port());
  o.timeout = 5s;
  return o;
}

TEST(ProbeTest, HealthyServerGivesNoLineAndSeesWhatWasSent) {
  FixedServer impl(kelm::Status::Ok());
  kelm::test::TestServer server({}, [&](kelm::rpc::Server& s) { RegisterCoreServer(&s, &impl); });
  ProbeOptions o = At(server);
  EXPECT_EQ(Probe(o), "");
  o.version = "1.2.3";
  o.sdk_version = "0.4.2";
  EXPECT_EQ(Probe(o), "");
  // One server takes both probes, so the lists add up over them. The unset version still arrives
  // as an empty string, while an unset sdk_version adds no metadata value: two entries here, one
  // below.
  EXPECT_EQ(impl.versions(), (std::vector<std::string>{"", "1.2.3"}));
  EXPECT_EQ(impl.sdk_versions(), std::vector<std::string>{"0.4.2"});  // none sent when empty
}

TEST(ProbeTest, EveryOtherAnswerIsOneLineSayingWhy) {
  // In the raw string literals \n is a backslash and an n: the newline in "a\nb" has to come out
  // escaped, or the answer would take two lines. The message of a false status is quoted even when
  // plain ("draining"), while the desc of a failure is quoted only in the row where it holds a
  // newline; the accented letter and the percent sign pass unchanged.
  const struct {
    const char* name;
    std::shared_ptr<UnimplementedCoreServer> impl;  // null: no service registered
    std::string line;
  } cases[] = {
      {"default base", std::make_shared<UnimplementedCoreServer>(),
       "core-probe: rpc error: code = Unimplemented desc = method Check not implemented"},
      {"no service", nullptr,
       "core-probe: rpc error: code = Unimplemented desc = unknown service core.Core"},
      {"status false", std::make_shared<FixedServer>(kelm::Status::Ok(), false, "draining"),
       R"(core-probe: not serving: status = false, message = "draining")"},
      {"status false, awkward message",
       std::make_shared<FixedServer>(kelm::Status::Ok(), false, "a\nb \"c\""),
       R"(core-probe: not serving: status = false, message = "a\nb \"c\"")"},
      {"failure",
       std::make_shared<FixedServer>(kelm::Status(kelm::Code::kUnavailable, "caf\xc3\xa9 100%")),
       "core-probe: rpc error: code = Unavailable desc = caf\xc3\xa9 100%"},
      {"failure across lines",
       std::make_shared<FixedServer>(kelm::Status(kelm::Code::kInternal, "line 1\nline 2")),
       R"(core-probe: rpc error: code = Internal desc = "line 1\nline 2")"},
  };
  for (const auto& c : cases) {
    kelm::test::TestServer server({}, [&](kelm::rpc::Server& s) {
      // With a null impl nothing is registered, so the server reports the service as unknown, not
      // the method as unimplemented.
      if (c.impl) RegisterCoreServer(&s, c.impl.get());
    });
    EXPECT_EQ(Probe(At(server)), c.line) << c.name;
  }
}

// What an L7 proxy with no replica left sends: a 502 with its HTML page.
// Answers one connection, then reads until the probe hangs up.
class ErrorPageResponder {
 public:
  ErrorPageResponder() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The zeroed port asks the kernel for a free one; getsockname then reads back which it chose,
    // for addr_.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(::listen(fd_.get(), 1), 0);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // Started only after listen: a probe that connects before the thread reaches accept4 waits in
    // the backlog and is not refused.
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve uses fd_, which is closed only after this body, once the thread has ended.
  ~ErrorPageResponder() { thread_.join(); }
  ErrorPageResponder(const ErrorPageResponder&) = delete;
  ErrorPageResponder& operator=(const ErrorPageResponder&) = delete;

  const std::string& addr() const { return addr_; }

 private:
  void Serve() {
    pollfd p{fd_.get(), POLLIN, 0};
    // Without the five-second limit, a probe that never connects would leave the destructor's join
    // waiting forever.
    if (::poll(&p, 1, 5000) != 1) return;
    const kelm::Fd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return;
    kelm::test::HpackEncoder hpack;
    const std::string out =
        kelm::test::SettingsFrame({}) +
        kelm::test::HeadersFrameFromBlock(
            1, hpack.Encode({{":status", "502"}, {"content-type", "text/html"}}), false) +
        kelm::test::DataFrame(1, "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n", true);
    // The answer goes out without reading the request first. MSG_NOSIGNAL turns a send to a closed
    // peer into an error that this check reports, where SIGPIPE would end the test process.
    EXPECT_EQ(::send(conn.get(), out.data(), out.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(out.size()));
    char buf[4096];
    pollfd c{conn.get(), POLLIN, 0};
    // Closing a TCP socket that still holds unread input resets the connection, and the probe
    // could then lose the answer before reading it. So the input is drained until recv returns 0
    // or fails, or five seconds pass in silence.
    while (::poll(&c, 1, 5000) == 1 && ::recv(conn.get(), buf, sizeof buf, 0) > 0) {
    }
  }

  kelm::Fd fd_;
  std::string addr_;
  std::thread thread_;
};

TEST(ProbeTest, AnHttpErrorIsJudgedByItsStatusNotItsBody) {
  ErrorPageResponder proxy;
  ProbeOptions o;
  o.addr = proxy.addr();
  o.timeout = 5s;
  EXPECT_EQ(Probe(o),
            "core-probe: rpc error: code = Unavailable desc = unexpected HTTP status code "
            "received from server: 502 (Bad Gateway); transport: received unexpected "
            "content-type \"text/html\"");
}

}  // namespace
}  // namespace core
