// The session in memory: wherever its input is cut, and wherever a slice ends, a call is answered
// from the bytes the session was given, without waiting for more.
#include <set>

#include "rpc/http2/session_test_fixture.h"

namespace kelm::rpc::http2 {
namespace {

using namespace std::chrono_literals;

// Values this long (the most a field may hold is 64 KiB) store a slice's 64 KiB of header bytes
// on their own, so each of them ends its slice. Their characters are long in Huffman code: the
// bytes go as they are.
constexpr std::size_t kBig = 65500;

std::string BadBin(std::string_view value, std::string_view name = "x-bin") {
  return R"(malformed binary metadata ")" + std::string(value) + R"(" in header ")" +
         std::string(name) + R"(": illegal base64 data at input byte 0)";
}

// The field that brings the slice to 64 KiB is the last byte the session gets: the block's
// END_HEADERS and END_STREAM must still be acted on. (Longer values would be quoted in a
// grpc-message past the 64 KiB a field may hold.)
TEST_F(SessionTest, AFieldEndingTheSliceAtTheEndOfTheInputIsAnswered) {
  for (const std::size_t size : {65300, 65380, 65440, 65450}) {
    SCOPED_TRACE(testing::Message() << size << " bytes of x-bin");
    Connect();
    const std::string value(size, '!');
    ASSERT_TRUE(Send(Headers(1, AddFields(Head(), {{"x-bin", value}}), true)).ok());
    // The answer quotes the value: its block goes on in CONTINUATION frames.
    const Out sent = Sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front(), "HEADERS 1 END_STREAM (the block goes on)");
    const std::string fields =
        TrailersOnly(1, 400, 13, BadBin(value)).substr(sizeof "HEADERS 1 END_STREAM");
    EXPECT_EQ(sent.back(), "CONTINUATION 1 " + fields);
  }
}

// A request head in HEADERS and CONTINUATION frames of at most 16 KiB, a frame ending after each
// big field too; and where in those bytes each field ends.
struct FramedHead {
  std::string bytes;
  std::vector<std::size_t> field_ends;
};

FramedHead Frame(const HeaderFields& fields, bool end_stream) {
  test::HpackEncoder encoder;
  std::string block;
  std::vector<std::size_t> ends;  // in the block
  std::set<std::size_t> splits;
  for (const auto& field : fields) {
    block += encoder.Encode({field});
    ends.push_back(block.size());
    if (field.second.size() >= kBig) splits.insert(block.size());
  }
  splits.insert(block.size());
  FramedHead out;
  auto end = ends.begin();
  for (std::size_t at = 0; at < block.size();) {
    const std::size_t to = std::min({at + 16384, block.size(), *splits.upper_bound(at)});
    const std::string_view part = std::string_view(block).substr(at, to - at);
    const bool last = to == block.size();
    out.bytes += at == 0 ? test::HeadersFrameFromBlock(1, part, end_stream, last)
                         : test::ContinuationFrame(1, part, last);
    for (; end != ends.end() && *end <= to; ++end) {
      out.field_ends.push_back(out.bytes.size() - (to - *end));
    }
    at = to;
  }
  return out;
}

// Where frames begin, after the first.
std::vector<std::size_t> FrameStarts(std::string_view bytes) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < bytes.size();) {
    const auto b = [&](std::size_t i) { return static_cast<std::size_t>(uint8_t(bytes[at + i])); };
    at += test::kFrameHeaderBytes + (b(0) << 16 | b(1) << 8 | b(2));
    if (at < bytes.size()) starts.push_back(at);
  }
  return starts;
}

// Calls whose header fields end slices at many places: amid a frame with input left (indexed
// repeats of a 3,000-byte field), at the end of a frame whose block goes on, and at the end of
// the block. Their input is cut at every frame boundary, at each boundary and each field end
// alone, and at a spread of bytes; one piece arrives each millisecond. Each call is answered
// once its last byte is in, and its deadline runs from the piece that completed its head.
TEST_F(SessionTest, InputCutAnywhereEndsInTheAnswer) {
  HeaderFields fields = AddFields(Head(), {{"grpc-timeout", "1S"}});
  for (int i = 0; i < 40; ++i) fields.emplace_back("x-rep", std::string(3000, '?'));
  fields.emplace_back("x-q", std::string(kBig, '"'));
  const std::string value(kBig, '!');
  // Well-formed base64, so the answer names the short value before it.
  const std::string base64(kBig, 'A');
  struct Case {
    const char* name;
    FramedHead head;
    std::string message;  // DATA ending the stream; without it the HEADERS end it
    Out out;
  };
  const Case cases[] = {
      {"a well-formed call", Frame(AddFields(fields, {{"x-last", value}}), false),
       DataFrame(1, GrpcMessage("ping"), true), Success(1)},
      {"a call with malformed binary metadata, a -bin field last",
       Frame(AddFields(fields, {{"y-bin", "!!!"}, {"x-bin", base64}}), true), "",
       Out{TrailersOnly(1, 400, 13, BadBin("!!!", "y-bin"))}},
  };
  for (const Case& c : cases) {
    const std::string input = c.head.bytes + c.message;
    const std::size_t head_end = c.head.bytes.size();
    const std::vector<std::size_t> frame_starts = FrameStarts(input);
    std::set<std::size_t> single(frame_starts.begin(), frame_starts.end());
    single.insert(c.head.field_ends.begin(), c.head.field_ends.end());
    for (std::size_t at = 1; at < input.size(); at += 4099) single.insert(at);
    single.erase(input.size());
    std::vector<std::vector<std::size_t>> plans = {{}, frame_starts};
    for (const std::size_t at : single) plans.push_back({at});

    for (const auto& cuts : plans) {
      SCOPED_TRACE(testing::Message() << c.name << ", cut at " << testing::PrintToString(cuts));
      Connect();
      TimePoint head_done{};
      std::size_t from = 0;
      for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : input.size();
        if (i > 0) {
          ASSERT_TRUE(RunFor(1ms).ok());
        }
        ASSERT_TRUE(Send(std::string_view(input).substr(from, to - from)).ok());
        if (from < head_end && head_end <= to) head_done = now();
        if (to < input.size()) {
          EXPECT_THAT(Sent(), IsEmpty()) << "answered before the last byte";
        }
        from = to;
      }
      EXPECT_EQ(Sent(), c.out);
      if (!c.message.empty()) {
        ASSERT_EQ(handler_.calls.size(), 1u);
        ASSERT_TRUE(handler_.calls[0].deadline.has_value());
        EXPECT_EQ(Ns(Since(*handler_.calls[0].deadline)), Ns(Since(head_done + 1s)));
      }
    }
  }
}

}  // namespace
}  // namespace kelm::rpc::http2
