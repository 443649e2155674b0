// The HTTP/2 transport of an in-process server as a client sees it, with
// shortened timers: the first bytes, the set-up deadline, keepalive, the
// client ping policy, window growth and back-pressure.
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
using ::kelm::test::H2Client;
using ::kelm::test::HeaderFields;
using ::kelm::test::PingFrame;
using ::kelm::test::SettingsFrame;

constexpr auto kWait = 3000ms;

// Exactly what the server writes first: SETTINGS with MAX_FRAME_SIZE 16384.
const std::string kServerSettings =
    kelm::test::FrameHeader(6, kelm::test::kSettings, 0, 0) + std::string("\0\5\0\0\x40\0", 6);

// test.Sink/Put: decodes a BytesValue, remembers its size and answers with a
// BytesValue of `response_bytes`; `calls` counts the calls that reached it.
struct Sink {
  std::atomic<std::size_t> last_request_bytes{0};
  std::size_t response_bytes = 0;
  std::atomic<int> calls{0};
};

kelm::rpc::Response SinkPut(void* srv, kelm::rpc::CallContext&, const kelm::rpc::Decoder& dec,
                            const kelm::rpc::UnaryServerInterceptor*) {
  auto* sink = static_cast<Sink*>(srv);
  google::protobuf::BytesValue request;
  if (Status s = dec(&request); !s.ok()) return s;
  sink->last_request_bytes = request.value().size();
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

// Sends a PING and reads up to its ACK, which must carry the same bytes;
// the frames read before it go to `before`.
bool PingAcked(H2Client& client, const std::array<uint8_t, 8>& data, std::vector<Frame>* before) {
  if (!client.Send(PingFrame(data))) return false;
  while (auto f = client.ReadFrame(kWait)) {
    if (f->type == kelm::test::kPing && f->ack() && f->PingData() == data) return true;
    before->push_back(std::move(*f));
  }
  return false;
}

// Bytes the process has allocated and not freed, across all malloc arenas.
std::size_t HeapInUse() { return mallinfo2().uordblks; }

bool HasGoaway(const std::vector<Frame>& frames) {
  return std::any_of(frames.begin(), frames.end(),
                     [](const Frame& f) { return f.type == kelm::test::kGoaway; });
}

std::array<uint8_t, 8> PingData(uint8_t n) { return {'p', 'i', 'n', 'g', 0, 0, 0, n}; }

// A call the server answers at once (no message: "EOF"), so it sends a header block.
void AnsweredCall(H2Client& client, uint32_t stream) {
  ASSERT_TRUE(client.Send(client.HeadersFrame(stream, SinkHead(), true)));
  const CallResult r = client.ReadStream(stream, kWait);
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(FindField(r.trailers, "grpc-status"), "2");
}

// --- Set-up ---

TEST(TransportTest, ServerSpeaksFirstWithOneSettingAndNoWindowUpdate) {
  RunningServer server({});
  auto client = server.Connect();
  const auto first = client->ReadFrame(kWait);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(kelm::test::FrameHeader(first->length, first->type, first->flags, first->stream_id) +
                first->payload,
            kServerSettings);

  ASSERT_TRUE(client->Send(std::string(kelm::test::kClientPreface) + SettingsFrame({}) +
                           SettingsFrame({}, true)));
  std::vector<Frame> before;
  ASSERT_TRUE(PingAcked(*client, PingData(1), &before));
  ASSERT_EQ(before.size(), 1u) << "more than the ACK of our SETTINGS";
  EXPECT_EQ(before[0].type, kelm::test::kSettings);
  EXPECT_TRUE(before[0].ack());
}

TEST(TransportTest, BadSetUpIsClosedWithoutGoaway) {
  std::string bad_preface(kelm::test::kClientPreface);
  bad_preface[3] = '-';
  const std::string preface(kelm::test::kClientPreface);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"HTTP/1.1 request", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"wrong byte in the preface", bad_preface + SettingsFrame({})},
      {"first frame PING", preface + PingFrame(PingData(1))},
      {"first frame SETTINGS ACK", preface + SettingsFrame({}, true)},
      {"first frame WINDOW_UPDATE", preface + kelm::test::WindowUpdateFrame(0, 100)},
      {"first frame HEADERS",
       preface + kelm::test::HeadersFrameFromBlock(1, kelm::test::HpackEncoder().Encode(SinkHead()),
                                                   true)},
  };
  RunningServer server({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = server.Connect();
    ASSERT_TRUE(client->Send(c.bytes));
    EXPECT_EQ(BytesUntilClosed(client->fd(), kWait), kServerSettings);
  }
}

TEST(TransportTest, SetUpDeadline) {
  ServerOptions options;
  options.handshake_timeout = 400ms;
  RunningServer server(options);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"silent client", ""},
      {"half a preface", std::string(kelm::test::kClientPreface.substr(0, 10))},
      {"preface without SETTINGS", std::string(kelm::test::kClientPreface)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    auto client = server.Connect();
    ASSERT_TRUE(client->Send(c.bytes));
    EXPECT_EQ(BytesUntilClosed(client->fd(), 5s), kServerSettings) << "no GOAWAY, nothing else";
    EXPECT_GE(Clock::now() - start, 400ms);
  }

  // A completed set-up lifts the deadline.
  auto client = server.ConnectAndSetUp();
  std::this_thread::sleep_for(1000ms);
  std::vector<Frame> before;
  EXPECT_TRUE(PingAcked(*client, PingData(1), &before));
  EXPECT_FALSE(client->closed());
}

// --- Keepalive ---

ServerOptions KeepaliveOptions() {
  ServerOptions o;
  o.keepalive_time = 300ms;
  o.keepalive_timeout = 300ms;
  return o;
}

TEST(TransportTest, KeepalivePingUnansweredClosesWithoutGoaway) {
  RunningServer server(KeepaliveOptions());
  auto client = server.ConnectAndSetUp();
  const auto quiet_since = Clock::now();  // our last frame, the SETTINGS ACK

  std::optional<Frame> ping;
  while (auto f = client->ReadFrame(kWait)) {
    if (f->type == kelm::test::kPing) {
      ping = std::move(f);
      break;
    }
  }
  const auto pinged = Clock::now();
  ASSERT_TRUE(ping.has_value());
  EXPECT_FALSE(ping->ack());
  EXPECT_EQ(ping->PingData(), (std::array<uint8_t, 8>{}));
  EXPECT_GE(pinged - quiet_since, 250ms) << "PING before the idle time";

  ASSERT_TRUE(client->WaitClosed(kWait));
  EXPECT_GE(Clock::now() - pinged, 200ms) << "closed before the answer was due";
  while (auto f = client->ReadFrame(0ms)) {
    EXPECT_NE(f->type, kelm::test::kGoaway);
  }
}

TEST(TransportTest, AnyFrameAnswersKeepalive) {
  struct Case {
    const char* name;
    bool ack;  // answer with the PING's ACK, else with a WINDOW_UPDATE
  };
  RunningServer server(KeepaliveOptions());
  for (const Case c : {Case{"PING ACK", true}, Case{"WINDOW_UPDATE", false}}) {
    SCOPED_TRACE(c.name);
    auto client = server.ConnectAndSetUp();
    int pings = 0;
    const auto deadline = Clock::now() + 5s;
    while (pings < 3 && Clock::now() < deadline) {
      auto f = client->ReadFrame(kWait);
      ASSERT_TRUE(f.has_value()) << "closed after " << pings << " keepalive PINGs";
      if (f->type != kelm::test::kPing || f->ack()) continue;
      ++pings;
      ASSERT_TRUE(client->Send(c.ack ? PingFrame(f->PingData(), true)
                                     : kelm::test::WindowUpdateFrame(0, 1)));
    }
    EXPECT_EQ(pings, 3);
    std::vector<Frame> before;
    EXPECT_TRUE(PingAcked(*client, PingData(9), &before));
  }
}

TEST(TransportTest, EveryFrameRestartsTheKeepaliveWait) {
  RunningServer server(KeepaliveOptions());
  auto client = server.ConnectAndSetUp();
  // A frame every 100 ms, for more than three keepalive times: no PING is due.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(client->Send(kelm::test::WindowUpdateFrame(0, 1)));
    while (auto f = client->ReadFrame(100ms)) {
      EXPECT_FALSE(f->type == kelm::test::kPing && !f->ack()) << "keepalive PING despite traffic";
    }
  }
}

// --- Client ping policy ---

ServerOptions PingOptions() {
  ServerOptions o;
  o.min_ping_interval_without_calls = 10s;
  o.min_ping_interval_with_calls = 10ms;
  o.max_ping_strikes = 2;
  o.goaway_close_delay = 400ms;
  return o;
}

// No GOAWAY has come: the ACK of a SETTINGS sent now arrives first.
void ExpectNoGoawayYet(H2Client& client) {
  ASSERT_TRUE(client.Send(SettingsFrame({})));
  while (auto f = client.ReadFrame(kWait)) {
    ASSERT_NE(f->type, kelm::test::kGoaway);
    if (f->type == kelm::test::kSettings && f->ack()) return;
  }
  ADD_FAILURE() << "no SETTINGS ACK";
}

// After the ACK of the PING that was one strike too many: GOAWAY, then the close.
void ExpectTooManyPings(H2Client& client, uint8_t ping, uint32_t last_stream,
                        std::chrono::milliseconds close_delay) {
  std::vector<Frame> before;
  ASSERT_TRUE(client.Send(PingFrame(PingData(ping))));
  std::optional<Frame> ack, goaway;
  while (auto f = client.ReadFrame(kWait)) {
    if (f->type == kelm::test::kPing && f->ack()) {
      EXPECT_EQ(f->PingData(), PingData(ping));
      ack = std::move(f);
    } else if (f->type == kelm::test::kGoaway) {
      EXPECT_TRUE(ack.has_value()) << "GOAWAY before the PING's ACK";
      goaway = std::move(f);
      break;
    }
  }
  const auto goaway_at = Clock::now();
  ASSERT_TRUE(goaway.has_value());
  EXPECT_EQ(goaway->ErrorCode(), kelm::test::kEnhanceYourCalm);
  EXPECT_EQ(goaway->GoawayLastStream(), last_stream);
  EXPECT_EQ(goaway->GoawayDebug(), "too_many_pings");
  EXPECT_TRUE(client.WaitClosed(kWait)) << "still open after GOAWAY";
  EXPECT_GE(Clock::now() - goaway_at, close_delay / 4) << "closed at once after GOAWAY";
}

TEST(TransportTest, ThirdStrikeEndsTheConnection) {
  RunningServer server(PingOptions());
  auto client = server.ConnectAndSetUp();
  AnsweredCall(*client, 1);
  AnsweredCall(*client, 5);
  // The first PING follows response frames and is not judged; two strikes are tolerated.
  for (uint8_t i = 1; i <= 3; ++i) {
    std::vector<Frame> before;
    ASSERT_TRUE(PingAcked(*client, PingData(i), &before));
    EXPECT_FALSE(HasGoaway(before));
  }
  ExpectTooManyPings(*client, 4, 5, 400ms);
}

TEST(TransportTest, PingAfterResponseClearsStrikes) {
  RunningServer server(PingOptions());
  auto client = server.ConnectAndSetUp();
  for (uint8_t i = 1; i <= 3; ++i) {  // no previous PING, then two strikes
    std::vector<Frame> before;
    ASSERT_TRUE(PingAcked(*client, PingData(i), &before));
  }
  AnsweredCall(*client, 1);
  for (uint8_t i = 4; i <= 6; ++i) {  // cleared and not judged, then two strikes
    std::vector<Frame> before;
    ASSERT_TRUE(PingAcked(*client, PingData(i), &before));
  }
  ExpectNoGoawayYet(*client);
  ExpectTooManyPings(*client, 7, 1, 400ms);
}

TEST(TransportTest, PingIntervalWhileACallIsInProgress) {
  RunningServer server(PingOptions());
  auto client = server.ConnectAndSetUp();
  // Stream 1 waits for its message: the shorter interval applies.
  ASSERT_TRUE(client->Send(client->HeadersFrame(1, SinkHead(), false)));
  for (uint8_t i = 1; i <= 5; ++i) {
    std::this_thread::sleep_for(50ms);
    std::vector<Frame> before;
    ASSERT_TRUE(PingAcked(*client, PingData(i), &before));
    EXPECT_FALSE(HasGoaway(before));
  }
  ExpectNoGoawayYet(*client);
}

// --- Flow control ---

// The server's windows as a sender that obeys them sees them.
struct SendWindows {
  int64_t connection = 65535;
  int64_t stream = 65535;
  uint32_t initial = 65535;  // the server's SETTINGS_INITIAL_WINDOW_SIZE
  int64_t largest_connection = 65535;
  uint32_t largest_initial = 65535;

  // Applies a frame from the server, answering SETTINGS and PINGs.
  void Apply(H2Client& client, const Frame& f, uint32_t stream_id) {
    if (f.type == kelm::test::kWindowUpdate && f.stream_id == 0) {
      connection += f.WindowIncrement();
      largest_connection = std::max(largest_connection, connection);
    } else if (f.type == kelm::test::kWindowUpdate && f.stream_id == stream_id) {
      stream += f.WindowIncrement();
    } else if (f.type == kelm::test::kSettings && !f.ack()) {
      for (const auto& [id, value] : f.Settings()) {
        if (id != kelm::test::kSettingsInitialWindowSize) continue;
        stream += int64_t{value} - initial;
        initial = value;
        largest_initial = std::max(largest_initial, value);
      }
      EXPECT_TRUE(client.Send(SettingsFrame({}, true)));
    } else if (f.type == kelm::test::kPing && !f.ack()) {
      EXPECT_TRUE(client.Send(PingFrame(f.PingData(), true)));
    }
  }
};

TEST(TransportTest, LargeUploadGrowsTheWindowUpToTheMaximum) {
  ServerOptions options;
  options.max_window = 1 << 20;
  RunningServer server(options);
  auto client = server.ConnectAndSetUp();

  // A BytesValue that makes the message exactly as large as allowed: 4194304 bytes.
  const std::size_t value_bytes = 4194304 - 5;  // tag + 4-byte length
  std::string body = "\x0A";
  for (std::size_t v = value_bytes; v != 0; v >>= 7) {
    body.push_back(static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
  }
  body.append(value_bytes, 'u');
  ASSERT_EQ(body.size(), 4194304u);
  const std::string message = GrpcMessage(body);

  ASSERT_TRUE(client->Send(client->HeadersFrame(1, SinkHead(), false)));
  SendWindows w;
  std::size_t sent = 0;
  while (sent < message.size()) {
    const auto n = static_cast<std::size_t>(std::min<int64_t>(
        {int64_t{16384}, static_cast<int64_t>(message.size() - sent), w.connection, w.stream}));
    if (n > 0) {
      ASSERT_TRUE(client->Send(
          DataFrame(1, std::string_view(message).substr(sent, n), sent + n == message.size())));
      sent += n;
      w.connection -= static_cast<int64_t>(n);
      w.stream -= static_cast<int64_t>(n);
      continue;
    }
    auto f = client->ReadFrame(kWait);
    ASSERT_TRUE(f.has_value()) << "no window after " << sent << " bytes";
    w.Apply(*client, *f, 1);
  }
  const CallResult r = client->ReadStream(1, kWait);
  EXPECT_EQ(FindField(r.trailers, "grpc-status"), "0");
  EXPECT_EQ(server.sink().last_request_bytes, value_bytes);

  EXPECT_GT(w.largest_initial, 65535u) << "no SETTINGS grew the stream window";
  EXPECT_GT(w.largest_connection, 65535) << "no WINDOW_UPDATE grew the connection window";
  EXPECT_LE(w.largest_initial, options.max_window);
  EXPECT_LE(w.largest_connection, int64_t{options.max_window});
}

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

// --- Budgets against abusive clients ---

// A BytesValue of `n` bytes, encoded.
std::string BytesValueOf(std::size_t n) {
  std::string body = "\x0A";
  for (std::size_t v = n; v != 0; v >>= 7) {
    body.push_back(static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
  }
  body.append(n, 'b');
  return body;
}

// DATA frames of at most 16 KiB carrying `bytes`, the last one ending the stream if asked.
std::string DataFrames(uint32_t stream, std::string_view bytes, bool end_stream) {
  std::string out;
  do {
    const std::string_view part = bytes.substr(0, 16384);
    bytes.remove_prefix(part.size());
    out += DataFrame(stream, part, end_stream && bytes.empty());
  } while (!bytes.empty());
  return out;
}

// Either limit refuses the stream past it before any work; neither is announced.
TEST(TransportTest, StreamsPastTheCallLimitsAreRefused) {
  ServerOptions unanswered;
  unanswered.max_unanswered_calls = 3;
  ServerOptions streams;
  streams.max_concurrent_streams = 3;
  for (const ServerOptions& options : {unanswered, streams}) {
    RunningServer server(options);
    auto client = server.ConnectAndSetUp();
    ASSERT_TRUE(client->server_settings().has_value());
    EXPECT_EQ(client->server_settings()->payload, kServerSettings.substr(9));

    std::string opens;
    for (uint32_t stream : {1u, 3u, 5u, 7u}) {
      opens += client->HeadersFrame(stream, SinkHead(), false);
    }
    ASSERT_TRUE(client->Send(opens));
    const CallResult refused = client->ReadStream(7, kWait);
    EXPECT_TRUE(refused.rst);
    EXPECT_EQ(refused.rst_code, kelm::test::kRefusedStream);
    EXPECT_TRUE(refused.headers.empty() && refused.trailers.empty()) << "refused after some work";

    // An answered call makes room again.
    ASSERT_TRUE(client->Send(DataFrame(1, GrpcMessage(""), true)));
    EXPECT_EQ(FindField(client->ReadStream(1, kWait).trailers, "grpc-status"), "0");
    ASSERT_TRUE(client->Send(client->HeadersFrame(9, SinkHead(), false) +
                             DataFrame(9, GrpcMessage(""), true)));
    EXPECT_EQ(FindField(client->ReadStream(9, kWait).trailers, "grpc-status"), "0");
  }
}

TEST(TransportTest, PastTheRequestByteBudgetTheOldestCallGoesOnAndAYoungerOneIsRefused) {
  ServerOptions options;
  options.max_buffered_request_bytes = 8192;
  options.dynamic_window = false;
  RunningServer server(options);
  auto client = server.ConnectAndSetUp();

  const std::string message = GrpcMessage(BytesValueOf(20000));
  // One statement per header block: the encoder's table changes with each.
  std::string opens = client->HeadersFrame(1, SinkHead(), false);
  opens += client->HeadersFrame(3, SinkHead(), false);
  ASSERT_TRUE(client->Send(opens));
  // The younger call alone goes past the budget: refused, not a single byte handled.
  ASSERT_TRUE(client->Send(DataFrame(3, std::string_view(message).substr(0, 10000), false)));
  const CallResult younger = client->ReadStream(3, kWait);
  EXPECT_TRUE(younger.rst);
  EXPECT_EQ(younger.rst_code, kelm::test::kRefusedStream);
  EXPECT_TRUE(younger.headers.empty() && younger.trailers.empty());

  // The oldest one is never held back, even by a message larger than the budget.
  ASSERT_TRUE(client->Send(DataFrames(1, message, true)));
  const CallResult oldest = client->ReadStream(1, kWait);
  EXPECT_EQ(FindField(oldest.trailers, "grpc-status"), "0");
  EXPECT_EQ(server.sink().last_request_bytes, 20000u);
  EXPECT_EQ(server.sink().calls, 1);
}

// A budget that ends the connection: traffic up to it is served as usual,
// one step past it draws GOAWAY ENHANCE_YOUR_CALM with its reason.
struct GoawayBudgetCase {
  const char* name;
  void (*configure)(ServerOptions&);
  std::string (*within)(H2Client&);  // up to the budget
  std::string (*past)(H2Client&);    // one step over it
  uint32_t last_stream;
  std::string_view debug;
};

HeaderFields MalformedHead() {
  HeaderFields f = SinkHead();
  f.emplace_back("X-Upper-Case", "v");  // names must be lower case
  return f;
}

const GoawayBudgetCase kGoawayBudgetCases[] = {
    {"requests that each draw a stream reset",
     [](ServerOptions& o) {
       o.reset_budget_burst = 3;
       o.reset_budget_per_second = 0;
     },
     [](H2Client& c) {
       std::string out;  // in order: the encoder's table changes with each block
       for (uint32_t stream : {1u, 3u, 5u}) out += c.HeadersFrame(stream, MalformedHead(), true);
       return out;
     },
     [](H2Client& c) { return c.HeadersFrame(7, MalformedHead(), true); }, 7, "too_many_resets"},
    {"empty DATA frames in a row", [](ServerOptions& o) { o.max_consecutive_empty_frames = 3; },
     [](H2Client& c) {
       const std::string empty = DataFrame(1, "", false);
       // A frame with a byte of the message ends a run.
       return c.HeadersFrame(1, SinkHead(), false) + empty + empty + empty +
              DataFrame(1, std::string(1, '\0'), false) + empty + empty + empty;
     },
     [](H2Client&) { return DataFrame(1, "", false); }, 1, "too_many_empty_frames"},
};

TEST(TransportTest, GoawayBudgets) {
  for (const auto& c : kGoawayBudgetCases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.goaway_close_delay = 200ms;
    c.configure(options);
    RunningServer server(options);
    auto client = server.ConnectAndSetUp();

    ASSERT_TRUE(client->Send(c.within(*client)));
    std::vector<Frame> before;
    ASSERT_TRUE(PingAcked(*client, PingData(1), &before));
    EXPECT_FALSE(HasGoaway(before)) << "GOAWAY within the budget";

    ASSERT_TRUE(client->Send(c.past(*client)));
    std::optional<Frame> goaway;
    while (auto f = client->ReadFrame(kWait)) {
      if (f->type == kelm::test::kGoaway) {
        goaway = std::move(f);
        break;
      }
    }
    ASSERT_TRUE(goaway.has_value());
    EXPECT_EQ(goaway->ErrorCode(), kelm::test::kEnhanceYourCalm);
    EXPECT_EQ(goaway->GoawayLastStream(), c.last_stream);
    EXPECT_EQ(goaway->GoawayDebug(), c.debug);
    EXPECT_TRUE(client->WaitClosed(kWait)) << "still open after the GOAWAY delay";
  }
}

}  // namespace
