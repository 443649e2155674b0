/*
 * Checks how MessageFramer turns a stream's bytes into one message or a failure, and that its
 * static writers produce the framing it reads. A table of chunk sequences runs through FeedAll,
 * which returns only the last result, so a row states the outcome after its final step. Two more
 * tests cut a body of the default limit into pieces and take a framed body back through Feed.
 */
#include "rpc/http2/message_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc/http2/transport_options.h"

namespace kelm::rpc::http2 {
namespace {

using Kind = FramerResult::Kind;

// Gives the flag byte, then the length in big-endian order. Each cast keeps the low eight bits of
// its shift: 4194305 is 0x00400001, so the length bytes are 00 40 00 01.
std::string Prefix(unsigned char flag, uint32_t length) {
  return {static_cast<char>(flag), static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

// Rows expecting kNeedMore stop after the kind, because neither code nor text is compared for
// them.
struct Case {
  std::string name;
  std::vector<std::string> chunks;
  bool end_stream;
  Kind kind;
  Code code = Code::kOk;
  std::string text = {};  // the body for kMessage, else the status message
  uint32_t limit = TransportOptions::kDefaultMaxMessageBytes;
};

// Feeds every chunk, then the end of the stream, the way a stream delivers them.
FramerResult FeedAll(MessageFramer& framer, const Case& c) {
  FramerResult r;
  // Each result replaces the one before, so "failure sticks" passes only if the later Feed and End
  // still report the first failure.
  for (const auto& chunk : c.chunks) r = framer.Feed(chunk);
  if (c.end_stream) r = framer.End();
  return r;
}

TEST(MessageFramerTest, Outcomes) {
  // The literal is in two parts because a hex escape takes in all hex digits that follow: joined,
  // \x05 would swallow the '0'.
  const std::string request =
      "\x0a\x05"
      "0.4.2";
  // Twelve bytes, 5 of prefix and 7 of body, so substr(0, 5) ends right after the prefix and
  // substr(0, 11) is one byte short of a message.
  const std::string framed = Prefix(0, 7) + request;
  // The literals 4194304 and 4194305 stand for the default limit and one more, so these rows must
  // change with kDefaultMaxMessageBytes. In "a second message is ignored" the last chunk,
  // Prefix(2, 0), would fail as a first message, which shows that nothing after the first message
  // is judged.
  const Case cases[] = {
      {"no data at all", {}, true, Kind::kFailed, Code::kUnknown, "EOF"},
      {"empty chunk then end", {""}, true, Kind::kFailed, Code::kUnknown, "EOF"},
      {"inside the prefix",
       {framed.substr(0, 3)},
       true,
       Kind::kFailed,
       Code::kUnknown,
       "unexpected EOF"},
      {"after the prefix",
       {framed.substr(0, 5)},
       true,
       Kind::kFailed,
       Code::kUnknown,
       "unexpected EOF"},
      {"inside the body",
       {framed.substr(0, 11)},
       true,
       Kind::kFailed,
       Code::kUnknown,
       "unexpected EOF"},
      {"prefix still arriving", {framed.substr(0, 4)}, false, Kind::kNeedMore},
      {"body still arriving", {framed.substr(0, 6), framed.substr(6, 5)}, false, Kind::kNeedMore},
      {"one chunk", {framed}, false, Kind::kMessage, Code::kOk, request},
      {"one chunk with end", {framed}, true, Kind::kMessage, Code::kOk, request},
      {"prefix split, body split",
       {framed.substr(0, 2), framed.substr(2, 4), framed.substr(6, 3), framed.substr(9)},
       false,
       Kind::kMessage,
       Code::kOk,
       request},
      {"empty message", {Prefix(0, 0)}, false, Kind::kMessage, Code::kOk, ""},
      {"empty message ends the stream", {Prefix(0, 0)}, true, Kind::kMessage, Code::kOk, ""},
      {"a second message is ignored",
       {framed + Prefix(0, 1) + "x", Prefix(2, 0)},
       true,
       Kind::kMessage,
       Code::kOk,
       request},
      {"trailing bytes in the same chunk",
       {framed + "\x01\x02"},
       false,
       Kind::kMessage,
       Code::kOk,
       request},
      // The limit is judged on the prefix alone: no body, no end of stream needed.
      {"one byte over the limit",
       {Prefix(0, 4194305)},
       false,
       Kind::kFailed,
       Code::kResourceExhausted,
       "grpc: received message larger than max (4194305 vs. 4194304)"},
      {"largest length",
       {Prefix(0, 0xFFFFFFFF) + "abc"},
       true,
       Kind::kFailed,
       Code::kResourceExhausted,
       "grpc: received message larger than max (4294967295 vs. 4194304)"},
      {"oversize wins over the flag",
       {Prefix(1, 4194305)},
       false,
       Kind::kFailed,
       Code::kResourceExhausted,
       "grpc: received message larger than max (4194305 vs. 4194304)"},
      {"exactly the limit is accepted", {Prefix(0, 4194304), "abc"}, false, Kind::kNeedMore},
      {"custom limit",
       {Prefix(0, 11)},
       false,
       Kind::kFailed,
       Code::kResourceExhausted,
       "grpc: received message larger than max (11 vs. 10)",
       10},
      {"custom limit reached exactly",
       {Prefix(0, 10), "0123456789"},
       false,
       Kind::kMessage,
       Code::kOk,
       "0123456789",
       10},
      // The flag is judged once the body is in.
      {"compressed, body incomplete", {Prefix(1, 3) + "ab"}, false, Kind::kNeedMore},
      {"compressed, ends inside the body",
       {Prefix(1, 3) + "ab"},
       true,
       Kind::kFailed,
       Code::kUnknown,
       "unexpected EOF"},
      {"compressed",
       {Prefix(1, 3) + "abc"},
       false,
       Kind::kFailed,
       Code::kInternal,
       "grpc: compressed flag set with identity or empty encoding"},
      {"compressed and empty",
       {Prefix(1, 0)},
       false,
       Kind::kFailed,
       Code::kInternal,
       "grpc: compressed flag set with identity or empty encoding"},
      {"flag 2",
       {Prefix(2, 1), "x"},
       false,
       Kind::kFailed,
       Code::kInternal,
       "grpc: received unexpected payload format 2"},
      {"flag 255",
       {Prefix(255, 0)},
       true,
       Kind::kFailed,
       Code::kInternal,
       "grpc: received unexpected payload format 255"},
      {"failure sticks",
       {Prefix(2, 0), Prefix(0, 0)},
       true,
       Kind::kFailed,
       Code::kInternal,
       "grpc: received unexpected payload format 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new framer for each row, since a finished message or a failure stays in effect for later
    // input.
    MessageFramer framer(c.limit);
    const FramerResult r = FeedAll(framer, c);
    // The checks below depend on the kind, so a mismatch ends the whole test and later rows do not
    // run.
    ASSERT_EQ(r.kind, c.kind);
    if (c.kind == Kind::kMessage) {
      EXPECT_TRUE(r.status.ok());
      EXPECT_EQ(framer.message(), c.text);
    } else if (c.kind == Kind::kFailed) {
      EXPECT_EQ(r.status.code(), c.code);
      EXPECT_EQ(r.status.message(), c.text);
    }
  }
}

// With the limit at 4194304 the framed text has 4194309 bytes: 256 full chunks and a last one of 5
// bytes, which alone may complete the message.
TEST(MessageFramerTest, LargestMessageInFrameSizedChunks) {
  const std::string body(TransportOptions::kDefaultMaxMessageBytes, 'z');
  const std::string framed = Prefix(0, body.size()) + body;
  MessageFramer framer(TransportOptions::kDefaultMaxMessageBytes);
  FramerResult r;
  for (std::size_t at = 0; at < framed.size(); at += 16384) {
    // Looks at the result of the previous Feed; on the first pass that is the default-constructed
    // FramerResult, which must therefore be kNeedMore.
    ASSERT_EQ(r.kind, Kind::kNeedMore) << at;
    r = framer.Feed(std::string_view(framed).substr(at, 16384));
  }
  ASSERT_EQ(r.kind, Kind::kMessage);
  const std::string taken = std::move(framer.message());
  EXPECT_EQ(taken, body);
}

TEST(MessageFramerTest, FramingIsTheInverseOfFeed) {
  std::string out = "kept";
  MessageFramer::AppendFramed("abc", &out);
  // The explicit length, 4 + 5 + 3 = 12, keeps the zero bytes; without it the string would end at
  // the first one.
  EXPECT_EQ(out, std::string("kept\0\0\0\0\3abc", 12));
  char prefix[MessageFramer::kPrefixSize];
  // Four different bytes, so that a wrong byte order would show.
  MessageFramer::WritePrefix(0x01020304, prefix);
  EXPECT_EQ(std::string(prefix, sizeof prefix), std::string("\0\1\2\3\4", 5));

  // 70000 is 0x00011170, too large for two length bytes.
  const std::string body(70000, 'b');
  std::string framed;
  MessageFramer::AppendFramed(body, &framed);
  MessageFramer framer(TransportOptions::kDefaultMaxMessageBytes);
  EXPECT_EQ(framer.Feed(framed).kind, FramerResult::Kind::kMessage);
  EXPECT_EQ(framer.message(), body);
}

}  // namespace
}  // namespace kelm::rpc::http2
