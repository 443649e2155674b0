// A client that sends calls and does not read the answers, in memory: the
// answers wait, and back-pressure stops reading it after as many calls
// whatever the size of their request headers, which are freed once a call
// is answered and so no longer count.
#include <gtest/gtest.h>

#include <string>

#include "rpc/http2/back_pressure.h"
#include "rpc/http2/session.h"
#include "test/support/h2_frames.h"

namespace kelm::rpc::http2 {
namespace {

class Pong : public CallHandler {
 public:
  ResolvedMethod Resolve(std::string_view, std::string_view) const override { return {this, this}; }
  Status Invoke(const Admitted&, CallContext&, std::string_view, std::string* response) override {
    *response = test::GrpcMessage("pong");
    return Status::Ok();
  }
};

// Calls answered, none flushed, until a write held up by TCP would stop the
// client's reading; each call's head carries `pad` more header bytes.
int CallsUntilReadingStops(std::size_t pad) {
  const TransportOptions options;
  MemoryBudget budget(std::size_t{1} << 30);
  Pong handler;
  Session session(options, handler, budget);
  EXPECT_TRUE(session.Start(Session::TimePoint{}).ok());
  test::HpackEncoder encoder;
  auto feed = [&](const std::string& bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    std::size_t size = bytes.size();
    while (size > 0) {
      std::size_t n = 0;
      if (!session.Receive(data, size, Session::TimePoint{}, &n).ok()) return false;
      data += n;
      size -= n;
    }
    return true;
  };
  EXPECT_TRUE(feed(std::string(test::kClientPreface) + test::SettingsFrame({})));
  for (int calls = 1; calls <= 1000; ++calls) {
    const auto stream = static_cast<uint32_t>(2 * calls - 1);
    test::HeaderFields fields = {{":method", "POST"},
                                 {":scheme", "http"},
                                 {":path", "/core.Core/Check"},
                                 {":authority", "x"},
                                 {"content-type", "application/grpc"},
                                 {"te", "trailers"}};
    // New bytes each time, so that HPACK cannot index them away; one frame.
    if (pad > 0)
      fields.emplace_back("x-pad", std::string(pad, static_cast<char>('a' + calls % 26)));
    const std::string block = encoder.Encode(fields);
    if (!feed(test::HeadersFrameFromBlock(stream, block, false, true) +
              test::DataFrame(stream, test::GrpcMessage("ping"), true))) {
      ADD_FAILURE() << "the session failed at call " << calls;
      return -1;
    }
    OutputState state;
    state.writing = true;  // the client reads nothing: TCP holds the write up
    state.write_bytes = 1;
    state.pending_answer_bytes = session.PendingAnswerBytes();
    state.queued_frames = session.OutboundQueueSize();
    if (Assess(state, options).stop_reading) return calls;
  }
  return -1;
}

TEST(SlowReaderTest, LargeRequestHeadersDoNotStopTheReadingSooner) {
  const int small = CallsUntilReadingStops(0);
  ASSERT_GT(small, 1);
  for (const std::size_t pad : {std::size_t{2048}, std::size_t{12000}}) {
    EXPECT_EQ(CallsUntilReadingStops(pad), small) << "headers padded by " << pad << " bytes";
  }
}

}  // namespace
}  // namespace kelm::rpc::http2
