/*
 * Runs a ClientSession through a unary call with no socket and checks the frames it writes and the
 * reply it settles on. Building a Peer completes the opening exchange; a test then drains the
 * client's output with ClientFrames, feeds server bytes with Send, and reads reply() once done()
 * is true. A Peer's frame reader and HPACK encoder live as long as its session, because state
 * carries over from one read or header block to the next.
 */
#include "rpc/http2/client_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "test/support/h2_frames.h"

namespace kelm::rpc::http2 {
namespace {

using test::AddFields;
using test::DataFrame;
using test::Frame;
using test::GrpcMessage;
using test::HeaderFields;
using test::HeadersFrameFromBlock;
using test::RstStreamFrame;
using test::SettingsFrame;

UnaryRequest Request() {
  UnaryRequest r;
  r.authority = "127.0.0.1:50051";
  r.path = "/core.Core/Check";
  r.timeout = std::chrono::seconds(1);
  r.metadata.Append("sdk-version", "1.2");
  // Three bytes: the escape \x01 ends at the x, which is not a hex digit. A letter from a to f
  // there would be read as part of it.
  r.message = "\x0a\x01x";
  return r;
}

// The client session in memory, with the test acting as the server.
struct Peer {
  Peer() {
    EXPECT_TRUE(session_.Start().ok());
    std::string out;
    EXPECT_TRUE(session_.FlushTo(&out).ok());
    // The preface is not a frame, so it is cut off here; the frames behind it stay in reader_ for
    // the first ClientFrames call.
    EXPECT_EQ(out.substr(0, test::kClientPreface.size()), test::kClientPreface);
    reader_.Append(std::string_view(out).substr(test::kClientPreface.size()));
    // HTTP/2 wants a SETTINGS frame before anything else from a server; with it sent here, tests
    // can go straight to their response frames.
    Send(SettingsFrame({}));
  }

  // Frames the client has written since the last look.
  std::vector<Frame> ClientFrames() {
    std::string out;
    EXPECT_TRUE(session_.FlushTo(&out).ok());
    reader_.Append(out);
    std::vector<Frame> frames;
    while (auto f = reader_.Next()) frames.push_back(std::move(*f));
    return frames;
  }

  // Receive's result is dropped because some tests feed bytes meant to end the call or the
  // connection; they check done(), reply() or FlushTo instead.
  void Send(const std::string& bytes) {
    (void)session_.Receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // Stream 1 is the first id a client can open. HPACK state belongs to the connection, hence the
  // shared encoder.
  std::string Headers(const HeaderFields& fields, bool end_stream) {
    return HeadersFrameFromBlock(1, hpack_.Encode(fields), end_stream);
  }

  ClientSession session_{Request()};
  test::FrameReader reader_;
  test::HpackEncoder hpack_;
};

TEST(ClientSessionTest, SendsOneRequestWithItsHeadersAndPrefixedMessage) {
  Peer p;
  std::vector<Frame> frames = p.ClientFrames();
  const Frame* headers = nullptr;
  std::string data;
  bool data_ended = false;
  // DATA payloads are joined, so the test holds however the client splits its message; data_ended
  // ends up with the last DATA frame's flag.
  for (const Frame& f : frames) {
    if (f.type == test::kHeaders) headers = &f;
    if (f.type == test::kData) {
      EXPECT_EQ(f.stream_id, 1u);
      data += f.Data();
      data_ended = f.end_stream();
    }
  }
  ASSERT_NE(headers, nullptr);
  EXPECT_EQ(headers->stream_id, 1u);
  EXPECT_FALSE(headers->end_stream());
  // The one-second timeout goes out in microseconds: 1 s is 1000000 with the unit u.
  const HeaderFields want = {
      {":method", "POST"},
      {":scheme", "http"},
      {":path", "/core.Core/Check"},
      {":authority", "127.0.0.1:50051"},
      {"content-type", "application/grpc"},
      {"te", "trailers"},
      {"grpc-timeout", "1000000u"},
      {"sdk-version", "1.2"},
  };
  EXPECT_EQ(headers->fields, want);
  // GrpcMessage adds the gRPC prefix, a flag byte and a four-byte length, so 3 bytes of message
  // become 8 in DATA.
  EXPECT_EQ(data, GrpcMessage("\x0a\x01x"));
  EXPECT_TRUE(data_ended);
  EXPECT_FALSE(p.session_.done());
}

// A grpc-status of 0 is not enough for success: the answer also needs one whole message, else the
// reply becomes kInternal.
TEST(ClientSessionTest, ReadsTheAnswerInWhateverShapeItComes) {
  const HeaderFields ok_head = {{":status", "200"}, {"content-type", "application/grpc"}};
  const struct {
    const char* name;
    // A function, not ready bytes, because header blocks must come from the encoder of the Peer
    // created for that row.
    std::function<std::string(Peer&)> server;
    Code code;
    std::string message;  // the status message, or the response message when OK
  } cases[] = {
      {"headers, message, trailers",
       [&](Peer& t) {
         return t.Headers(ok_head, false) + DataFrame(1, GrpcMessage("\x08\x01"), false) +
                t.Headers({{"grpc-status", "0"}, {"trailer-key", "val"}}, true);
       },
       Code::kOk, "\x08\x01"},
      {"message split across DATA frames",
       [&](Peer& t) {
         // The framed message is 5 + 6 = 11 bytes. A cut at 3 falls inside the prefix, so the
         // length itself has to be put together from two frames.
         const std::string m = GrpcMessage("\x08\x01\x12\x02ok");
         return t.Headers(ok_head, false) + DataFrame(1, m.substr(0, 3), false) +
                DataFrame(1, m.substr(3), false) + t.Headers({{"grpc-status", "0"}}, true);
       },
       Code::kOk, "\x08\x01\x12\x02ok"},
      {"trailers-only",
       [&](Peer& t) {
         return t.Headers({{":status", "200"},
                           {"content-type", "application/grpc"},
                           {"grpc-status", "12"},
                           {"grpc-message", "method Check not implemented"}},
                          true);
       },
       Code::kUnimplemented, "method Check not implemented"},
      {"percent-encoded message, then a reset",
       [&](Peer& t) {
         // %C3%A9 decodes to two bytes and %25 to a percent sign, while %zz is not hex and stays
         // as sent. The reset comes after the stream has ended and must not replace the status.
         return t.Headers({{":status", "200"},
                           {"content-type", "application/grpc"},
                           {"grpc-status", "3"},
                           {"grpc-message", "caf%C3%A9 100%25 %zz"}},
                          true) +
                RstStreamFrame(1, test::kNoError);
       },
       Code::kInvalidArgument, "caf\xc3\xa9 100% %zz"},
      {"a code outside the canonical set",
       [&](Peer& t) {
         // The canonical codes run from 0 to 16; 17 is passed on as a number instead of being
         // mapped to another code.
         return t.Headers(AddFields(ok_head, {{"grpc-status", "17"}}), true);
       },
       static_cast<Code>(17), ""},
      {"status 0 without a message",
       [&](Peer& t) {
         return t.Headers(ok_head, false) + t.Headers({{"grpc-status", "0"}}, true);
       },
       Code::kInternal, "server sent no response message"},
      {"status 0 after a cut message",
       [&](Peer& t) {
         // The framed abc is 8 bytes and 6 are sent: the prefix promises 3 bytes and one arrives,
         // so the trailers' status 0 is overruled.
         return t.Headers(ok_head, false) + DataFrame(1, GrpcMessage("abc").substr(0, 6), false) +
                t.Headers({{"grpc-status", "0"}}, true);
       },
       Code::kInternal, "response message: unexpected EOF"},
      {"malformed grpc-status",
       [&](Peer& t) {
         // The whole value has to be a number; taking the leading 1 would report a wrong code.
         return t.Headers(AddFields(ok_head, {{"grpc-status", "1x"}}), true);
       },
       Code::kInternal, "transport: malformed grpc-status: \"1x\""},
      {"stream ended by DATA, no trailers",
       [&](Peer& t) {
         return t.Headers(ok_head, false) + DataFrame(1, GrpcMessage("\x08\x01"), true);
       },
       Code::kInternal, "server closed the stream without a grpc-status"},
      {"refused stream", [&](Peer&) { return RstStreamFrame(1, test::kRefusedStream); },
       Code::kUnavailable, "stream terminated by RST_STREAM with error code: 7"},
      {"GOAWAY before the stream was taken",
       [&](Peer&) { return test::GoawayFrame(0, test::kEnhanceYourCalm); }, Code::kUnavailable,
       "the server is going away (GOAWAY with error code: 11)"},
      {"GOAWAY after it: the answer still counts",
       [&](Peer& t) {
         // A last stream id of 1 includes this call, so the client waits for the answer; the 0 in
         // the row above leaves it out. Both give kUnavailable, and the empty message shows that
         // this one came from grpc-status 14.
         return test::GoawayFrame(1, test::kNoError) +
                t.Headers(AddFields(ok_head, {{"grpc-status", "14"}}), true);
       },
       Code::kUnavailable, ""},
      {"reset after headers",
       [&](Peer& t) { return t.Headers(ok_head, false) + RstStreamFrame(1, test::kInternalError); },
       Code::kInternal, "stream terminated by RST_STREAM with error code: 2"},
  };
  for (const auto& c : cases) {
    Peer t;
    t.ClientFrames();
    t.Send(c.server(t));
    ASSERT_TRUE(t.session_.done()) << c.name;
    const UnaryReply& reply = t.session_.reply();
    EXPECT_EQ(reply.status.code(), c.code) << c.name << ": " << reply.status.message();
    if (c.code == Code::kOk) {
      EXPECT_EQ(reply.message, c.message) << c.name;
    } else {
      EXPECT_EQ(reply.status.message(), c.message) << c.name;
    }
  }
}

// A proxy's error page, a web server or a gRPC answer whose HTTP status says
// otherwise: the head alone decides, and the body is never read as a message.
TEST(ClientSessionTest, JudgesTheHeadBeforeTheBody) {
  const std::string page = "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n</html>\r\n";
  const std::string prefix = "unexpected HTTP status code received from server: ";
  // Starts with a semicolon because it is joined to the HTTP status complaint; in rows with status
  // 200 the content-type complaint stands alone.
  const std::string html = R"(; transport: received unexpected content-type "text/html")";
  // A status other than 200 picks the code: 429, 502, 503 and 504 are kUnavailable, while 302,
  // 415, 500 and 599 fall to kUnknown. With 200, an absent or foreign content-type gives kUnknown
  // even beside a grpc-status, and the match is case-sensitive. 599 has no reason phrase, so its
  // text holds just the number.
  const struct {
    HeaderFields head;
    bool trailers_only;  // the head ends the stream; otherwise the page follows
    Code code;
    std::string message;
  } cases[] = {
      {{{":status", "502"}, {"content-type", "text/html"}},
       false,
       Code::kUnavailable,
       prefix + "502 (Bad Gateway)" + html},
      {{{":status", "400"}, {"content-type", "text/html"}},
       false,
       Code::kInternal,
       prefix + "400 (Bad Request)" + html},
      {{{":status", "401"}, {"content-type", "text/html"}},
       false,
       Code::kUnauthenticated,
       prefix + "401 (Unauthorized)" + html},
      {{{":status", "403"}, {"content-type", "text/html"}},
       false,
       Code::kPermissionDenied,
       prefix + "403 (Forbidden)" + html},
      {{{":status", "404"}, {"content-type", "text/html"}},
       false,
       Code::kUnimplemented,
       prefix + "404 (Not Found)" + html},
      {{{":status", "429"}, {"content-type", "text/html"}},
       false,
       Code::kUnavailable,
       prefix + "429 (Too Many Requests)" + html},
      {{{":status", "503"}},
       true,
       Code::kUnavailable,
       prefix + "503 (Service Unavailable); malformed header: missing HTTP content-type"},
      {{{":status", "504"}, {"content-type", "text/html"}},
       false,
       Code::kUnavailable,
       prefix + "504 (Gateway Timeout)" + html},
      {{{":status", "500"}, {"content-type", "text/html"}},
       false,
       Code::kUnknown,
       prefix + "500 (Internal Server Error)" + html},
      {{{":status", "302"}, {"content-type", "text/html"}, {"location", "/"}},
       false,
       Code::kUnknown,
       prefix + "302 (Found)" + html},
      {{{":status", "599"}, {"content-type", "text/html"}},
       false,
       Code::kUnknown,
       prefix + "599" + html},
      // A grpc-status beside a status other than 200 does not count.
      {{{":status", "503"}, {"content-type", "application/grpc"}, {"grpc-status", "0"}},
       true,
       Code::kUnavailable,
       prefix + "503 (Service Unavailable)"},
      {{{":status", "415"},
        {"content-type", "application/grpc"},
        {"grpc-status", "3"},
        {"grpc-message", "bad"}},
       true,
       Code::kUnknown,
       prefix + "415 (Unsupported Media Type)"},
      {{{":status", "200"}, {"content-type", "text/html"}},
       false,
       Code::kUnknown,
       R"(transport: received unexpected content-type "text/html")"},
      {{{":status", "200"}}, false, Code::kUnknown, "malformed header: missing HTTP content-type"},
      {{{":status", "200"}, {"content-type", "application/grpcx"}},
       false,
       Code::kUnknown,
       R"(transport: received unexpected content-type "application/grpcx")"},
      {{{":status", "200"}, {"content-type", "Application/grpc"}, {"grpc-status", "0"}},
       true,
       Code::kUnknown,
       R"(transport: received unexpected content-type "Application/grpc")"},
      {{{":status", "200"}, {"content-type", "text/plain"}, {"grpc-status", "5"}},
       true,
       Code::kUnknown,
       R"(transport: received unexpected content-type "text/plain")"},
  };
  for (const auto& c : cases) {
    const std::string name = *test::FindField(c.head, ":status") + " " +
                             test::FindField(c.head, "content-type").value_or("(none)");
    Peer t;
    t.ClientFrames();
    t.Send(t.Headers(c.head, c.trailers_only));
    ASSERT_TRUE(t.session_.done()) << name;
    bool reset = false;
    for (const Frame& f : t.ClientFrames()) {
      reset = reset || (f.type == test::kRstStream && f.ErrorCode() == test::kCancel);
    }
    EXPECT_EQ(reset, !c.trailers_only) << name;  // an open stream is told to stop
    if (!c.trailers_only) {
      // Body bytes can still be in flight when the reset goes out. The valid gRPC message at the
      // end would show up in the reply if the session went on reading.
      t.Send(DataFrame(1, page, false) + DataFrame(1, GrpcMessage("\x08\x01"), true));
    }
    const UnaryReply& reply = t.session_.reply();
    EXPECT_EQ(reply.status, Status(c.code, c.message)) << name;
    EXPECT_EQ(reply.message, "") << name;
  }

  // gRPC with a subtype or parameters is gRPC.
  for (const char* type : {"application/grpc+proto", "application/grpc;charset=utf-8"}) {
    Peer t;
    t.ClientFrames();
    // A plus sign or a semicolon may follow application/grpc; application/grpcx in the table above
    // is refused.
    t.Send(t.Headers({{":status", "200"}, {"content-type", type}}, false) +
           DataFrame(1, GrpcMessage("\x08\x01"), false) + t.Headers({{"grpc-status", "0"}}, true));
    ASSERT_TRUE(t.session_.done()) << type;
    EXPECT_TRUE(t.session_.reply().status.ok())
        << type << ": " << t.session_.reply().status.message();
    EXPECT_EQ(t.session_.reply().message, "\x08\x01") << type;
  }
}

TEST(ClientSessionTest, KeepsHeadersAndTrailersApart) {
  Peer p;
  p.ClientFrames();
  p.Send(p.Headers({{":status", "200"}, {"content-type", "application/grpc"}, {"h", "1"}}, false) +
         DataFrame(1, GrpcMessage(""), false) +
         p.Headers({{"grpc-status", "0"}, {"trailer-key", "val"}}, true));
  ASSERT_TRUE(p.session_.done());
  const UnaryReply& reply = p.session_.reply();
  EXPECT_TRUE(reply.status.ok()) << reply.status.message();
  // An empty message is still a message: its 5-byte prefix with length 0 satisfies the call,
  // unlike an answer with no DATA, which ends in kInternal.
  EXPECT_EQ(reply.message, "");
  EXPECT_EQ(reply.headers, Metadata::FromPairs({{"content-type", "application/grpc"}, {"h", "1"}}));
  EXPECT_EQ(reply.trailers, Metadata::FromPairs({{"grpc-status", "0"}, {"trailer-key", "val"}}));
}

// The flag byte is 1, but the head names no grpc-encoding, so the message cannot be decoded. The
// call fails on the DATA frame, with no trailers sent.
TEST(ClientSessionTest, BadMessageFlagEndsTheCallAndResetsTheStream) {
  Peer p;
  p.ClientFrames();
  p.Send(p.Headers({{":status", "200"}, {"content-type", "application/grpc"}}, false) +
         DataFrame(1, GrpcMessage("\x08\x01", 1), false));
  ASSERT_TRUE(p.session_.done());
  EXPECT_EQ(p.session_.reply().status,
            Status(Code::kInternal, "grpc: compressed flag set with identity or empty encoding"));
  bool reset = false;
  for (const Frame& f : p.ClientFrames()) {
    reset = reset || (f.type == test::kRstStream && f.ErrorCode() == test::kCancel);
  }
  EXPECT_TRUE(reset);
}

// Faults of the connection also have to settle the call, or a caller would wait for a reply that
// cannot come.
TEST(ClientSessionTest, ConnectionFaultsEndTheCall) {
  {
    Peer t;
    t.session_.ReceiveEof();
    ASSERT_TRUE(t.session_.done());
    EXPECT_EQ(t.session_.reply().status,
              Status(Code::kUnavailable, "connection closed before the call ended"));
  }
  {
    Peer t;
    t.Send(DataFrame(0, "x", false));  // DATA on stream 0 is a connection error
    std::string out;
    EXPECT_FALSE(t.session_.FlushTo(&out).ok());
    ASSERT_TRUE(t.session_.done());
    EXPECT_EQ(t.session_.reply().status.code(), Code::kInternal);
    // Searching backwards from position 0 can match at the start alone, so this tests the prefix
    // and leaves the rest of the text free.
    EXPECT_EQ(t.session_.reply().status.message().rfind("connection error: ", 0), 0u)
        << t.session_.reply().status.message();
  }
}

}  // namespace
}  // namespace kelm::rpc::http2
