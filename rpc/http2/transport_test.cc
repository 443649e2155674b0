// The HTTP/2 transport of an in-process server over a real socket, for what
// only a socket shows: a connection whose session ends is closed, and a
// client that never reads is held back while others are served. The
// protocol itself (set-up, keepalive, ping policy, windows, budgets) is
// driven in memory with a fake clock in session_test.cc.
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/listener.h"
#include "rpc/call_context.h"
#include "rpc/server.h"
#include "rpc/service.h"
#include "test/support/h2_client.h"
#include "test/support/test_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::kelm::Status;
using ::kelm::rpc::ServerOptions;
using ::kelm::test::CallResult;
using ::kelm::test::DataFrame;
using ::kelm::test::FindField;
using ::kelm::test::Frame;
using ::kelm::test::GrpcMessage;
using ::kelm::test::HeaderFields;
using ::kelm::test::kServerSettings;
using ::kelm::test::SettingsFrame;

constexpr auto kWait = 3000ms;

// test.Sink/Put: decodes a BytesValue and answers with a BytesValue of
// `response_bytes`; `calls` counts the calls that reached it.
struct Sink {
  std::size_t response_bytes = 0;
  std::atomic<int> calls{0};
};

kelm::rpc::Response SinkPut(void* srv, kelm::rpc::CallContext&, const kelm::rpc::Decoder& dec,
                            const kelm::rpc::UnaryServerInterceptor*) {
  auto* sink = static_cast<Sink*>(srv);
  google::protobuf::BytesValue request;
  if (Status s = dec(&request); !s.ok()) return s;
  ++sink->calls;
  auto response = std::make_unique<google::protobuf::BytesValue>();
  response->set_value(std::string(sink->response_bytes, 'r'));
  return std::unique_ptr<kelm::rpc::Message>(std::move(response));
}

constexpr kelm::rpc::MethodDesc kSinkMethods[] = {{"Put", &SinkPut}};
const kelm::rpc::ServiceDesc kSinkDesc = {.service_name = "test.Sink",
                                          .handler_type = "test.Sink",
                                          .methods = kSinkMethods,
                                          .metadata = ""};

struct SinkHolder {
  Sink sink_;
};

// A server with test.Sink on a loopback port. The sink comes first, so it
// exists before serving starts.
class RunningServer : private SinkHolder, public kelm::test::TestServer {
 public:
  explicit RunningServer(ServerOptions options)
      : TestServer(std::move(options),
                   [this](kelm::rpc::Server& s) { s.RegisterService(kSinkDesc, &sink_); }) {}
  Sink& sink() { return sink_; }
};

HeaderFields SinkHead() {
  return {{":method", "POST"},         {":scheme", "http"}, {":path", "/test.Sink/Put"},
          {":authority", "localhost"}, {"te", "trailers"},  {"content-type", "application/grpc"}};
}

// Every byte the server sends until it closes; nullopt if it stays open
// past `timeout`.
std::optional<std::string> BytesUntilClosed(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      return out;  // EOF, or reset
    }
  }
}

// Bytes the process has allocated and not freed, across all malloc arenas.
std::size_t HeapInUse() { return mallinfo2().uordblks; }

// --- A session that ends ---

// The connection closes once its session fails or ends, and nothing follows
// what the session sent: no GOAWAY of the connection's own.
TEST(TransportTest, AConnectionClosesWhenItsSessionEnds) {
  RunningServer server({});
  {
    SCOPED_TRACE("bad preface: nothing after our SETTINGS");
    auto client = server.Connect();
    ASSERT_TRUE(client->Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(BytesUntilClosed(client->fd(), kWait), kServerSettings);
  }
  {
    SCOPED_TRACE("HEADERS on an even stream id: GOAWAY PROTOCOL_ERROR, then the close");
    auto client = server.ConnectAndSetUp();
    ASSERT_TRUE(client->Send(client->HeadersFrame(2, SinkHead(), true)));
    std::optional<Frame> goaway;
    while (auto f = client->ReadFrame(kWait)) {
      if (f->type == kelm::test::kGoaway) {
        goaway = std::move(f);
        break;
      }
    }
    ASSERT_TRUE(goaway.has_value());
    EXPECT_EQ(goaway->ErrorCode(), kelm::test::kProtocolError);
    EXPECT_TRUE(client->WaitClosed(kWait)) << "still open after the GOAWAY";
  }
}

// --- Back-pressure ---

TEST(TransportTest, ClientThatNeverReadsIsHeldBackAndOthersAreServed) {
  ServerOptions options;
  options.max_pending_output_bytes = 256 * 1024;
  RunningServer server(options);
  server.sink().response_bytes = 16 * 1024;

  auto flood = server.ConnectAndSetUp();
  auto other = server.ConnectAndSetUp();
  const int small = 64 * 1024;
  setsockopt(flood->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Unlimited windows on our side: only TCP and the server itself hold output back.
  ASSERT_TRUE(flood->Send(SettingsFrame({{kelm::test::kSettingsInitialWindowSize, 0x7fffffff}}) +
                          kelm::test::WindowUpdateFrame(0, 0x7fffffff - 65535)));
  flood->set_send_timeout(300ms);
  const std::size_t heap_before = HeapInUse();

  // 2000 requests with 12 KiB of metadata each, asking for 32 MiB of answers
  // the client does not read. Unless the server stops reading, it holds them.
  const HeaderFields fields = [] {
    HeaderFields f = SinkHead();
    f.emplace_back("x-pad", std::string(12 * 1024, 'p'));
    return f;
  }();
  uint32_t sent = 0;
  for (uint32_t stream = 1; sent < 2000; stream += 2, ++sent) {
    if (!flood->Send(flood->HeaderBlockFrames(stream, fields, false) +
                     DataFrame(stream, GrpcMessage(""), true))) {
      break;  // the server stopped reading, and TCP's buffers are full
    }
  }

  // The other client is served meanwhile; by then the server has read what it will.
  ASSERT_TRUE(
      other->Send(other->HeadersFrame(1, SinkHead(), false) + DataFrame(1, GrpcMessage(""), true)));
  const CallResult r = other->ReadStream(1, kWait);
  EXPECT_EQ(FindField(r.trailers, "grpc-status"), "0") << "the other client was not served";
  const std::size_t growth = HeapInUse() - std::min(heap_before, HeapInUse());
  EXPECT_LT(growth, std::size_t{16} << 20)
      << "the server answered " << server.sink().calls - 1 << " of " << sent
      << " requests of a client that never reads and holds the answers";

  // Once the flooding client reads, every request it completed is answered.
  uint32_t answered = 0;
  const auto deadline = Clock::now() + 10s;
  while (answered < sent && Clock::now() < deadline) {
    auto f = flood->ReadFrame(kWait);
    if (!f) break;
    if (f->type == kelm::test::kHeaders && f->end_stream()) {
      EXPECT_EQ(FindField(f->fields, "grpc-status"), "0");
      ++answered;
    }
  }
  EXPECT_EQ(answered, sent);
}

}  // namespace
