/*
 * Runs the client against real loopback sockets: a server without the requested service, a port
 * that refuses connections and one that never answers, plus a table of addresses for
 * SplitHostPort. Between them they cover a status that comes from a server's reply and those the
 * client produces itself when no reply arrives.
 */
#include "rpc/client.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test/support/loopback_port.h"
#include "test/support/test_server.h"

namespace kelm::rpc {
namespace {

using namespace std::chrono_literals;

// kUnimplemented has to travel back from the server, so the test covers the full round trip. The
// single grpc-status value shows that trailers reach the caller even though the call failed.
TEST(ClientTest, AnswersFromAServerWithoutTheService) {
  test::TestServer server({}, [](Server&) {});
  google::protobuf::StringValue req;
  req.set_value("1.0");
  // The longest timeout stands for none, on our clock and in grpc-timeout.
  for (const std::chrono::nanoseconds timeout :
       {std::chrono::nanoseconds(1s), std::chrono::nanoseconds::max()}) {
    google::protobuf::BoolValue resp;
    Metadata trailers;
    CallOptions options;
    options.timeout = timeout;
    const Status s = UnaryCall("127.0.0.1:" + std::to_string(server.port()), "/core.Core/Check",
                               req, &resp, options, &trailers);
    EXPECT_EQ(s, Status(Code::kUnimplemented, "unknown service core.Core")) << timeout.count();
    EXPECT_EQ(trailers.Get("grpc-status").size(), 1u);
  }
}

TEST(ClientTest, FailsBeforeAnAnswerWithTheReason) {
  // Bound but not listening: nothing accepts, so the connect is refused.
  const test::LoopbackPort closed(/*listen=*/false);
  http2::UnaryReply r = UnaryCallBytes(closed.addr(), {}, 1s);
  EXPECT_EQ(r.status, Status(Code::kUnavailable, "connection error: connect to " + closed.addr() +
                                                     ": connection refused"));

  // The address is split before anything is dialed, so this case fails without a socket.
  r = UnaryCallBytes("127.0.0.1", {}, 1s);
  EXPECT_EQ(r.status, Status(Code::kInvalidArgument, "missing port in address"));
}

TEST(ClientTest, ASilentServerRunsIntoTheDeadline) {
  // The kernel completes the handshake from the listen queue; nobody reads.
  const test::LoopbackPort silent(/*listen=*/true);
  const auto start = std::chrono::steady_clock::now();
  const http2::UnaryReply r = UnaryCallBytes(silent.addr(), {}, 200ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, Status(Code::kDeadlineExceeded, "context deadline exceeded"));
  // The lower bound catches a client that gives up early, which the status alone would not show.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);  // bounded, not a speed claim
}

// Several rows sit on a limit: 65535 passes and 65536 fails, port 0 is accepted, and 99999999999
// would overflow an int if its digits were added up unchecked. "::1:80" is refused because,
// without brackets, nothing tells where the host ends.
TEST(ClientTest, SplitsHostAndPort) {
  const struct {
    std::string in;
    std::string host, port, error;
  } cases[] = {
      {"127.0.0.1:50051", "127.0.0.1", "50051", ""},
      {"localhost:1", "localhost", "1", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%lo]:65535", "fe80::1%lo", "65535", ""},
      {"h:0", "h", "0", ""},
      {"h", "", "", "missing port in address"},
      {"", "", "", "missing port in address"},
      {":50051", "", "", "missing host in address"},
      {"[]:1", "", "", "missing host in address"},
      {"::1:80", "", "", "too many colons in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"a]:1", "", "", "unexpected bracket in address"},
      {"h:", "", "", "invalid port in address"},
      {"h:65536", "", "", "invalid port in address"},
      {"h:99999999999", "", "", "invalid port in address"},
      {"h:+1", "", "", "invalid port in address"},
      {"h:http", "", "", "invalid port in address"},
  };
  for (const auto& c : cases) {
    const StatusOr<HostPort> hp = SplitHostPort(c.in);
    // An empty error marks a row that must succeed; for the others host and port are not compared.
    if (c.error.empty()) {
      ASSERT_TRUE(hp.ok()) << c.in << ": " << hp.status().message();
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(hp.ok()) << c.in;
      EXPECT_EQ(hp.status(), Status(Code::kInvalidArgument, c.error)) << c.in;
    }
  }
}

}  // namespace
}  // namespace kelm::rpc
