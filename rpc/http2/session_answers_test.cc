// The session in memory: the shapes of answers, and HTTP/2's own rules for requests.
#include "rpc/http2/admission_cases.h"
#include "rpc/http2/request_field_cases.h"
#include "rpc/http2/session_test_fixture.h"

namespace kelm::rpc::http2 {
namespace {

using namespace std::chrono_literals;

// --- Answers ---

struct AnswerCase {
  const char* name;
  // The whole request head, pseudo-header fields included: a row changes one field of `Head()` and
  // keeps the rest acceptable, so that only this change can cause the answer.
  HeaderFields fields;
  // DATA sent right behind the HEADERS; without it the HEADERS carry
  // END_STREAM unless `open` is set.
  std::optional<std::string> data = std::nullopt;
  bool open = false;             // the client does not end its side
  // Read only when `data` is set; without data there is nothing to cut up.
  bool one_byte_frames = false;  // the DATA cut into frames of one byte
  // Compared as a whole and in order, so a frame too many fails the row as much as a missing one.
  // Messages stand here as they go over the wire, already percent-encoded.
  Out out;                       // everything the server sends on stream 1
  // For calls that reach the handler: the request it gets.
  std::optional<std::string> seen_request = std::nullopt;
};

// What admission alone decides is in AdmissionCasesAnswered; these rows add
// what the session does with the stream, the message and the answer's bytes.
TEST_F(SessionTest, AnswerTable) {
  const std::string kBadMethod =
      R"(Received a HEADERS frame with :method "GET" which should be POST)";
  const std::string kRst = Reset(1, test::kNoError);
  // Nine bytes: a flag byte 0, the length 4 in four bytes, then the text.
  const std::string kPing = GrpcMessage("ping");
  // The byte strings are message prefixes: one flag byte, then a big-endian length. {0, 0, 0x40,
  // 0, 1} announces 0x00400001 = 4194305 bytes, one more than the 4194304 allowed, so five bytes
  // are enough to draw the refusal. {0, 0, 0} stops within the prefix, and {0, 0, 0, 0, 7, 'p',
  // 'i'} brings two of seven body bytes; both end as "unexpected EOF", whereas a stream with no
  // byte at all gives plain "EOF".
  const AnswerCase cases[] = {
      // Refusals: four fields, END_STREAM; RST when the client has not ended its side.
      {.name = "GET, DATA with END_STREAM in the same read: closed once answered, no reset",
       .fields = SetField(Head(), ":method", "GET"),
       .data = kPing,
       .out = {TrailersOnly(1, 405, 13, kBadMethod)}},
      {.name = "non-ASCII method name is percent-encoded",
       .fields = Head("/test.Echo/\xC3\xA9t\xC3\xA9"),
       .out = {TrailersOnly(1, 200, 12, "unknown method %C3%A9t%C3%A9 for service test.Echo")}},
      {.name = "percent sign in the method name is encoded",
       .fields = Head("/test.Echo/100%"),
       .out = {TrailersOnly(1, 200, 12, "unknown method 100%25 for service test.Echo")}},
      {.name = "a byte of no UTF-8 sequence becomes U+FFFD",
       .fields = Head("/test.Echo/a\xFFz"),
       .out = {TrailersOnly(1, 200, 12, "unknown method a%EF%BF%BDz for service test.Echo")}},
      {.name = "END_STREAM on the HEADERS, no DATA",
       .fields = Head(),
       .out = {TrailersOnly(1, 200, 2, "EOF")}},
      {.name = "end inside the prefix",
       .fields = Head(),
       .data = Bytes({0, 0, 0}),
       .out = {TrailersOnly(1, 200, 2, "unexpected EOF")}},
      {.name = "end inside the body",
       .fields = Head(),
       .data = Bytes({0, 0, 0, 0, 7, 'p', 'i'}),
       .out = {TrailersOnly(1, 200, 2, "unexpected EOF")}},
      {.name = "prefix over the limit, answered before any body",
       .fields = Head(),
       .data = Bytes({0, 0, 0x40, 0, 1}),
       .open = true,
       .out = {TrailersOnly(1, 200, 8,
                            "grpc: received message larger than max (4194305 vs. 4194304)"),
               kRst}},
      {.name = "compressed flag 1",
       .fields = Head(),
       .data = GrpcMessage("ping", 1),
       .out = {TrailersOnly(1, 200, 13,
                            "grpc: compressed flag set with identity or empty encoding")}},
      {.name = "compressed flag 2",
       .fields = Head(),
       .data = GrpcMessage("ping", 2),
       .out = {TrailersOnly(1, 200, 13, "grpc: received unexpected payload format 2")}},

      // Calls that reach the handler.
      {.name = "zero-length message",
       .fields = Head(),
       .data = GrpcMessage(""),
       .out = Success(1),
       .seen_request = ""},
      {.name = "message in DATA frames of one byte",
       .fields = Head(),
       .data = kPing,
       .one_byte_frames = true,
       .out = Success(1),
       .seen_request = "ping"},
      {.name = "answered before the client ended its side",
       .fields = Head(),
       .data = kPing,
       .open = true,
       .out = Concat(Success(1), {kRst}),
       .seen_request = "ping"},
  };

  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a connection of its own: all of them use stream 1, which a client can open
    // only once, and the checks below count the handler's calls from zero.
    Connect();
    // END_STREAM goes on the HEADERS only when nothing follows and the row does not ask for an
    // open stream. With data the flag moves to the last DATA frame.
    std::string bytes = Headers(1, c.fields, !c.data && !c.open);
    if (c.data && c.one_byte_frames) {
      for (std::size_t i = 0; i < c.data->size(); ++i) {
        // Only the last byte's frame may carry END_STREAM: for the nine bytes of "ping" with its
        // prefix that is i = 8. Set earlier, it would cut the message short.
        bytes += DataFrame(1, c.data->substr(i, 1), !c.open && i + 1 == c.data->size());
      }
    } else if (c.data) {
      bytes += DataFrame(1, *c.data, !c.open);
    }
    // HEADERS and DATA go in as one read on purpose. Sent apart, the GET row would be answered
    // while the client's side was still open, and a reset would follow the answer.
    ASSERT_TRUE(Send(bytes).ok());
    EXPECT_EQ(Sent(), c.out);
    // An empty string here is not the same as none: the zero-length message must reach the handler
    // as "", while a row without a value demands that the handler is not called.
    if (c.seen_request) {
      ASSERT_EQ(handler_.calls.size(), 1u);
      EXPECT_EQ(handler_.calls[0].request, *c.seen_request);
    } else {
      EXPECT_THAT(handler_.calls, IsEmpty()) << "the handler was called";
    }
  }
}

// Turns the field structs of the shared case tables into the pairs that `Headers` and `Request`
// take. Order and duplicates are kept, since cases may depend on either.
HeaderFields Pairs(const std::vector<HeaderField>& fields) {
  HeaderFields pairs;
  for (const HeaderField& f : fields) pairs.emplace_back(f.name, f.value);
  return pairs;
}

// The rows admission_test.cc runs through Admit, here as the client sees them:
// each refusal once with END_STREAM on the HEADERS and once with the stream
// left open, which a reset closes after the answer.
TEST_F(SessionTest, AdmissionCasesAnswered) {
  for (const cases::AdmissionCase& c : cases::kAdmissionCases) {
    SCOPED_TRACE(c.name);
    const HeaderFields fields = Pairs(cases::Fields(c.req));
    // A case wants either a refusal or an admission. The refusal branch ends in `continue`, so the
    // `std::get` further down meets only admissions; it would throw on anything else.
    if (const auto* want = std::get_if<cases::Refusal>(&c.want)) {
      // `TrailersOnly` is given the text as it stands on the wire, so the table's message can be
      // used unchanged only if encoding leaves it alone: printable ASCII without '%'. Where `char`
      // is signed, bytes from 0x80 up are negative and fail the first comparison; where it is
      // unsigned, they fail the second.
      ASSERT_TRUE(std::all_of(want->message.begin(), want->message.end(), [](char ch) {
        return ch >= 0x20 && ch < 0x7F && ch != '%';
      })) << "the answer would percent-encode the message";
      for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "stream left open" : "END_STREAM on the HEADERS");
        Connect();
        ASSERT_TRUE(Send(Headers(1, fields, !open)).ok());
        // A malformed request gets no gRPC status at all, only the reset, and it does so whether
        // or not the client has ended its side. The status and message in `want` are not compared
        // here.
        if (c.malformed) {
          EXPECT_EQ(Sent(), (Out{Reset(1, test::kProtocolError)}));
        } else {
          const std::string answer =
              TrailersOnly(1, want->http_status, static_cast<int>(want->code), want->message,
                           want->content_type);
          // With END_STREAM received, the answer closes the stream by itself. Left open, the
          // stream needs the reset with NO_ERROR to close the client's half too.
          const Out want_out = open ? Out{answer, Reset(1, test::kNoError)} : Out{answer};
          EXPECT_EQ(Sent(), want_out);
        }
        EXPECT_THAT(handler_.calls, IsEmpty()) << "the handler was called";
      }
      continue;
    }
    const auto& want = std::get<cases::Admission>(c.want);
    Connect();
    ASSERT_TRUE(Send(Request(1, fields, "ping")).ok());
    EXPECT_EQ(Sent(), Success(1, "pong", want.content_type));
    ASSERT_EQ(handler_.calls.size(), 1u);
    const FakeHandler::Seen& seen = handler_.calls[0];
    EXPECT_EQ(seen.service, cases::kService);
    EXPECT_EQ(seen.method, cases::kMethod);
    EXPECT_EQ(seen.request, "ping");
    // Exact equality works because no time is run between the request and this line: `now()` is
    // still the moment the HEADERS arrived. A case without a timeout must give no deadline, not a
    // distant one.
    EXPECT_EQ(seen.deadline, want.timeout ? std::optional(now() + *want.timeout) : std::nullopt);
    // Cases that leave the metadata unset make no claim about it, so it is not compared for them.
    if (want.metadata) {
      EXPECT_EQ(cases::EntriesOf(seen.metadata), *want.metadata);
    }
  }
}

// Calls one after the other, each on the call the one before left: none
// answers with the content type of an earlier one.
TEST_F(SessionTest, ReusedCallsAnswerWithTheirOwnContentType) {
  const std::string kBadMethod =
      R"(Received a HEADERS frame with :method "GET" which should be POST)";
  const HeaderFields proto = SetField(Head(), "content-type", "application/grpc+proto");
  struct Step {
    HeaderFields fields;
    // Empty means no DATA frame: END_STREAM then goes on the HEADERS.
    std::string data;
    Out out;
  };
  // The order matters. A step with a content type of its own comes before one that expects the
  // default: stream 1 answers with "+proto" and stream 3 must not, stream 9 answers with "+x" and
  // stream 11 must not. Refusals and successes alternate so that both ways of finishing a call are
  // followed by another. The stream ids in `out` are fixed by position, so a new step in the
  // middle shifts all those after it.
  const Step steps[] = {
      {SetField(proto, ":method", "GET"),
       "",
       {TrailersOnly(1, 405, 13, kBadMethod, "application/grpc+proto")}},
      {Head(), GrpcMessage("ping"), Success(3)},
      {proto,
       Bytes({0, 0, 0}),
       {TrailersOnly(5, 200, 2, "unexpected EOF", "application/grpc+proto")}},
      {SetField(Head(), "content-type", "application/json"),
       "",
       {TrailersOnly(7, 415, 3, R"(invalid gRPC request content-type "application/json")")}},
      {SetField(Head(), "content-type", "application/grpc;x"), GrpcMessage("ping"),
       Success(9, "pong", "application/grpc+x")},
      {SetField(Head(), ":method", "GET"), "", {TrailersOnly(11, 405, 13, kBadMethod)}},
  };
  // One connection for all the steps, unlike in the tables above: a new one for each step would
  // leave no earlier call to reuse.
  Connect();
  uint32_t stream = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "stream " << stream);
    std::string bytes = Headers(stream, step.fields, step.data.empty());
    if (!step.data.empty()) bytes += DataFrame(stream, step.data, true);
    ASSERT_TRUE(Send(bytes).ok());
    EXPECT_EQ(Sent(), step.out);
    // Client streams have odd ids that must grow, so the six steps run on 1, 3, 5, 7, 9 and 11.
    stream += 2;
  }
}

// Looks at the decoded frames one by one instead of comparing with `Success()`, so the types,
// flags, field order and payload bytes are spelled out here.
TEST_F(SessionTest, SuccessFramesToTheByte) {
  Connect();
  handler_.trailers = {Metadata::FromPairs({{"trailer-key", "val"}})};
  ASSERT_TRUE(Send(Request(1, AddFields(Head(), {{"version", "2.0.1"}}), "ping")).ok());
  const std::vector<Frame> frames = SentFrames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, test::kHeaders);
  // END_STREAM belongs on the trailers alone. On the HEADERS or the DATA it would close the stream
  // before the client could get its grpc-status.
  EXPECT_FALSE(frames[0].end_stream());
  EXPECT_THAT(frames[0].fields,
              ElementsAre(Pair(":status", "200"), Pair("content-type", "application/grpc")));
  EXPECT_EQ(frames[1].type, test::kData);
  EXPECT_FALSE(frames[1].end_stream());
  EXPECT_EQ(frames[1].payload, Bytes({0, 0, 0, 0, 4, 'p', 'o', 'n', 'g'}));
  EXPECT_EQ(frames[2].type, test::kHeaders);
  EXPECT_TRUE(frames[2].end_stream());
  // `ElementsAre` fixes the order and allows nothing extra: status first, then a grpc-message that
  // is present though empty, then what the handler added.
  EXPECT_THAT(frames[2].fields, ElementsAre(Pair("grpc-status", "0"), Pair("grpc-message", ""),
                                            Pair("trailer-key", "val")));

  ASSERT_EQ(handler_.calls.size(), 1u);
  const FakeHandler::Seen& seen = handler_.calls[0];
  EXPECT_EQ(seen.service, "test.Echo");
  EXPECT_EQ(seen.method, "Say");
  EXPECT_EQ(seen.request, "ping");
  EXPECT_THAT(seen.metadata.Get("version"), ElementsAre("2.0.1"));
}

TEST_F(SessionTest, TrailersMergeAfterStatusWithAnyOutcome) {
  struct Case {
    const char* name;
    Status result;  // what the handler returns after adding to the trailer
    Out out;
  };
  // The handler adds {trailer-key: val} and then {x-later: 1, trailer-key: val2}. On the wire the
  // two values of trailer-key stand together, in the order they were added, ahead of x-later.
  const HeaderFields merged = {{"trailer-key", "val"}, {"trailer-key", "val2"}, {"x-later", "1"}};
  // A failure has no message to send, so everything goes in one block with END_STREAM, and the
  // handler's trailers come behind the status there too. The '%' of "50% bad" goes out as "%25".
  const Case cases[] = {
      {"success", Status::Ok(), Success(1, "pong", "application/grpc", merged)},
      {"failure",
       Status(Code::kInternal, "50% bad"),
       {Block(1, true,
              AddFields({{":status", "200"},
                         {"content-type", "application/grpc"},
                         {"grpc-status", "13"},
                         {"grpc-message", "50%25 bad"}},
                        merged))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    handler_.trailers = {Metadata::FromPairs({{"trailer-key", "val"}}),
                         Metadata::FromPairs({{"x-later", "1"}, {"trailer-key", "val2"}})};
    handler_.result = c.result;
    ASSERT_TRUE(Send(Request(1, Head(), "ping")).ok());
    EXPECT_EQ(Sent(), c.out);
  }
}

TEST_F(SessionTest, OneMessagePerCallAndLateDataDropped) {
  struct Case {
    const char* name;
    std::vector<std::string> data_frames;  // the last ends the stream
  };
  const std::string first = GrpcMessage("first");
  const std::string second = GrpcMessage("second");
  const Case cases[] = {
      {"two messages in one DATA frame", {first + second}},
      {"second message in a later DATA frame", {first, second}},
      {"trailing bytes that are no message", {first, Bytes({1, 2, 3})}},
  };
  Connect();
  uint32_t stream = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each DATA frame in a read of its own: the answer leaves before the
    // client ends its side, and a reset follows it.
    ASSERT_TRUE(Send(Headers(stream, Head(), false)).ok());
    for (std::size_t i = 0; i < c.data_frames.size(); ++i) {
      ASSERT_TRUE(Send(DataFrame(stream, c.data_frames[i], i + 1 == c.data_frames.size())).ok());
    }
    // With a single DATA frame the client's side has ended by the time of the answer, so no reset
    // is due. With two, the first already completes the message, and the second arrives on a
    // stream that is finished.
    EXPECT_EQ(Sent(), c.data_frames.size() == 1 ? Success(stream)
                                                : Concat(Success(stream), {Reset(stream, 0)}));
    ASSERT_EQ(handler_.calls.size(), 1u);
    EXPECT_EQ(handler_.calls[0].request, "first");
    // The connection lives on into the next case, so the record must be emptied by hand for the
    // count of one to hold again.
    handler_.calls.clear();
    stream += 2;
  }

  // A refused call whose client goes on sending: the data is dropped and
  // the connection serves the next call.
  ASSERT_TRUE(Send(Headers(stream, Head("/test.Echo/Nope"), false)).ok());
  // The refusal needs only the HEADERS: it is checked before any DATA has been sent.
  EXPECT_EQ(Sent(), (Out{TrailersOnly(stream, 200, 12, "unknown method Nope for service test.Echo"),
                         Reset(stream, test::kNoError)}));
  // The late DATA stands ahead of the new request in the same read, so the session has to get past
  // it to reach the next call.
  ASSERT_TRUE(Send(DataFrame(stream, first, true) + Request(stream + 2, Head(), "ping")).ok());
  EXPECT_EQ(Sent(), Success(stream + 2));
  ASSERT_EQ(handler_.calls.size(), 1u) << "the dropped data reached the handler";
  EXPECT_EQ(handler_.calls[0].request, "ping");
}

// --- HTTP/2 itself ---

// The rows request_fields_test.cc runs through IsWellFormedRequestField.
TEST_F(SessionTest, MalformedRequestsAreResetWithoutStatus) {
  for (const cases::FieldCase& c : cases::kFieldCases) {
    SCOPED_TRACE(c.name);
    Connect();
    ASSERT_TRUE(Send(Request(1, Pairs(cases::Place(c).fields), "ping")).ok());
    if (c.ok) {
      EXPECT_EQ(Sent(), Success(1));
      EXPECT_EQ(handler_.calls.size(), 1u);
    } else {
      EXPECT_EQ(Sent(), (Out{Reset(1, test::kProtocolError)}));
      EXPECT_THAT(handler_.calls, IsEmpty());
    }
    // Only the stream is refused: the connection serves the next call.
    ASSERT_TRUE(Send(Request(3, Head(), "ping")).ok());
    EXPECT_EQ(Sent(), Success(3));
  }
}

TEST_F(SessionTest, HeaderListLimitCountsNamePlusValuePlus32) {
  TransportOptions options;
  options.max_header_list_bytes = 4096;
  // Pad the list to the limit exactly, then one byte over it.
  std::size_t base = 0;
  // The 32 is HTTP/2's fixed overhead for each field: ":method" with "POST" counts 7 + 4 + 32 =
  // 43.
  for (const auto& [n, v] : Head()) base += n.size() + v.size() + 32;
  const std::string pad_name = "x-pad";
  // The pad field pays for its own name and overhead too. If `base` were 400, the value would take
  // 4096 - 400 - 5 - 32 = 3659 bytes. The arithmetic is unsigned, so `base` must not exceed 4059
  // or the size wraps round to a huge one.
  const std::size_t pad_value = 4096 - base - pad_name.size() - 32;
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(extra == 0 ? "at the limit" : "one over");
    Connect(options);
    ASSERT_TRUE(
        Send(Request(1, AddFields(Head(), {{pad_name, std::string(pad_value + extra, 'p')}}),
                     "ping"))
            .ok());
    // One byte over is treated like a malformed request: a reset of the stream without a gRPC
    // status.
    EXPECT_EQ(Sent(), extra == 0 ? Success(1) : Out{Reset(1, test::kProtocolError)});
    EXPECT_EQ(handler_.calls.size(), extra == 0 ? 1u : 0u);
  }
}

TEST_F(SessionTest, LargeHeaderBlockInContinuations) {
  Connect();
  // About 250 KiB of metadata, each value under the 64 KiB a single field may hold.
  HeaderFields fields = Head();
  std::vector<std::string> values;
  for (int i = 0; i < 5; ++i) {
    std::string v(50 * 1024, '\0');
    // Yields characters from '!' (33) to 'z' (122), all of them legal in a field value. The
    // pattern repeats every 90 bytes, and `i` shifts its start, so the five values differ and a
    // mix-up between fields would show.
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<char>('!' + (k * 7 + i) % 90);
    // The copy into `fields` has to come before the move below, which leaves `v` without a
    // dependable content.
    fields.emplace_back("x-big-" + std::to_string(i), v);
    values.push_back(std::move(v));
  }
  const std::string block = Headers(1, fields, false);
  // The bound is 131072 bytes, eight full frames of 16384, and about half of the raw 256000,
  // because header compression changes the size of the block.
  ASSERT_GT(block.size(), 8u * 16384) << "the block should need many CONTINUATIONs";
  ASSERT_TRUE(Send(block + DataFrame(1, GrpcMessage("ping"), true)).ok());
  EXPECT_EQ(Sent(), Success(1));
  ASSERT_EQ(handler_.calls.size(), 1u);
  for (int i = 0; i < 5; ++i) {
    // Compares all 50 KiB of each value, so a byte lost or doubled where one frame ends and the
    // next begins is caught.
    EXPECT_THAT(handler_.calls[0].metadata.Get("x-big-" + std::to_string(i)),
                ElementsAre(values[i]));
  }
}

}  // namespace
}  // namespace kelm::rpc::http2
