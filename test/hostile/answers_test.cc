// Answers of any size end their call whole: a header block past nghttp2's
// 64 KiB default goes out in HEADERS and CONTINUATION frames, and one past
// what the client announced it takes has its grpc-message cut to fit.
#include <gtest/gtest.h>

#include <string>

#include "test/hostile/hostile_fixture.h"

namespace kelm::test {
namespace {

std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Answer {
  std::string status;
  std::string message;  // as sent, percent-encoded
  std::size_t list_bytes = 0;
  std::size_t largest_frame = 0;
  std::size_t block_bytes = 0;  // of the block that ended the stream, on the wire
};

// One call with `fields` (the block split into frames as needed), read to its end.
Answer Call(H2Client& a, uint32_t stream, const HeaderFields& fields) {
  Answer out;
  EXPECT_TRUE(a.Send(SplitBlock(stream, LiteralBlock(fields), false) +
                     DataFrame(stream, CheckMessage("big"), true)));
  const auto deadline = Clock::now() + kWait;
  bool ended = false;  // END_STREAM is on the HEADERS; the block may go on
  while (Clock::now() < deadline) {
    auto f = a.ReadFrame(kWait);
    if (!f) break;
    if (f->stream_id != stream) continue;
    out.largest_frame = std::max<std::size_t>(out.largest_frame, f->payload.size());
    if (f->type == kHeaders) out.block_bytes = 0;
    if (f->type == kHeaders || f->type == kContinuation) out.block_bytes += f->HeaderBlock().size();
    EXPECT_NE(f->type, kRstStream) << "reset with " << f->ErrorCode();
    if (f->type == kGoaway) ADD_FAILURE() << "GOAWAY " << f->ErrorCode() << " " << f->GoawayDebug();
    if (f->type == kRstStream) break;
    if (f->end_headers()) {
      for (const auto& [n, v] : f->fields) out.list_bytes += n.size() + v.size() + 32;
      out.status = FindField(f->fields, "grpc-status").value_or("");
      out.message = FindField(f->fields, "grpc-message").value_or("");
    }
    ended = ended || f->end_stream();
    if (ended && f->end_headers()) return out;
  }
  ADD_FAILURE() << "stream " << stream << " did not end";
  return out;
}

HeaderFields WithPath(const std::string& path) {
  HeaderFields f = CheckHead("big");
  for (auto& [n, v] : f) {
    if (n == ":path") v = path;
  }
  return f;
}

TEST_F(HostileTest, AnswersPastSixtyFourKiBAreSentWhole) {
  StartCore();
  const std::string long_name(40000, 's');
  const std::string e_acute = Repeat("\xc3\xa9", 25000);
  HeaderFields bad_bin = CheckHead("big");
  bad_bin.emplace_back("x-bin", std::string(65400, '!'));
  struct Case {
    const char* name;
    HeaderFields fields;
    std::string status;
    std::string message_start;
    std::size_t message_size;
  };
  const Case cases[] = {
      {"a service named by 40,000 bytes", WithPath("/" + long_name + "/Check"), "12",
       "unknown service " + long_name, 16 + long_name.size()},
      {"a path of 25,000 e-acutes", WithPath("/" + e_acute + "/Check"), "12",
       "unknown service " + Repeat("%C3%A9", 25000), 16 + 6 * 25000},
      {"a 65,400-byte malformed binary value", bad_bin, "13", "malformed binary metadata \"!!!", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Attacker();
    const Answer r = Call(*a, 1, c.fields);
    EXPECT_LE(r.largest_frame, 16384u);
    if (c.message_size > 65536) {
      // One field past what nghttp2's decoder (ours, here) takes: the block
      // is checked on the wire, Huffman-coded at best to about half.
      EXPECT_TRUE(a->hpack_failed());
      EXPECT_GT(r.block_bytes, c.message_size / 2);
      continue;
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.message.starts_with(c.message_start)) << r.message.substr(0, 40);
    if (c.message_size != 0) {
      EXPECT_EQ(r.message.size(), c.message_size);
    } else {
      EXPECT_GT(r.message.size(), 65400u);
    }
    // The connection still serves.
    EXPECT_EQ(Call(*a, 3, CheckHead("big")).status, "0");
  }
}

TEST_F(HostileTest, AnswersFitTheHeaderListTheClientAnnounced) {
  StartCore();
  auto a = Attacker();
  ASSERT_TRUE(a->Send(SettingsFrame({{kSettingsMaxHeaderListSize, 8192}})));
  const Answer plain = Call(*a, 1, WithPath("/" + std::string(40000, 's') + "/Check"));
  EXPECT_EQ(plain.status, "12");
  EXPECT_EQ(plain.message.substr(0, 20), "unknown service ssss");
  EXPECT_LE(plain.list_bytes, 8192u);
  EXPECT_GT(plain.list_bytes, 8000u) << "cut more than it had to";
  // Cut at a character: whole escapes of whole characters.
  const Answer encoded = Call(*a, 3, WithPath("/" + Repeat("\xc3\xa9", 25000) + "/Check"));
  EXPECT_EQ(encoded.status, "12");
  EXPECT_LE(encoded.list_bytes, 8192u);
  ASSERT_GT(encoded.message.size(), 16u);
  EXPECT_EQ((encoded.message.size() - 16) % 6, 0u);
}

}  // namespace
}  // namespace kelm::test
