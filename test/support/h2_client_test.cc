/*
 * Checks the byte-level helpers first, then drives H2Client against a real socket. The builder,
 * HPACK and reader tests need no network: they compare output with fixed hex or feed built frames
 * back through FrameReader. The client tests start a ScriptedPeer, whose thread accepts one
 * connection, plays a fixed script and records what the client sent. A test that inspects that
 * recording closes its client first, since the peer's thread reads until the connection ends.
 */
#include "test/support/h2_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace kelm::test {
namespace {

using std::chrono::milliseconds;

// The loop variable is unsigned so that a byte such as 0xf1 gives indexes 15 and 1; as a signed
// char it would be negative and index outside kDigits.
std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

// Takes two digits at a time, so "8286" becomes the bytes 0x82 0x86. A last odd digit is ignored,
// and std::stoi throws when a pair does not start with a hex digit.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// One row of the table below: the built bytes, the hex they must equal, and a label for the
// failure message.
struct Encoding {
  const char* name;
  std::string bytes;
  const char* hex;
};

// Compares whole frames, so a wrong length, flag or byte order shows up. DataFrame(1, "hi", true)
// must give length 000002, type 00, flags 01, stream 00000001 and then 6869. The reserved-bit row
// proves that a stream id of 0x80000001 is written unmasked.
TEST(FrameBuilder, KnownEncodings) {
  const std::vector<Encoding> cases = {
      {"preface", std::string(kClientPreface), "505249202a20485454502f322e300d0a0d0a534d0d0a0d0a"},
      {"ping", PingFrame({1, 2, 3, 4, 5, 6, 7, 8}), "0000080600000000000102030405060708"},
      {"ping ack", PingFrame({}, true), "0000080601000000000000000000000000"},
      {"settings", SettingsFrame({{kSettingsMaxFrameSize, 16384}, {kSettingsEnablePush, 0}}),
       "00000c040000000000000500004000000200000000"},
      {"settings ack", SettingsFrame({}, true), "000000040100000000"},
      {"data end", DataFrame(1, "hi", true), "0000020001000000016869"},
      {"data", DataFrame(0x7fffffff, "", false), "00000000007fffffff"},
      {"headers", HeadersFrameFromBlock(3, "\x82", true), "00000101050000000382"},
      {"headers open", HeadersFrameFromBlock(3, "\x82", false, false), "00000101000000000382"},
      {"continuation", ContinuationFrame(1, "ab", true), "0000020904000000016162"},
      {"rst", RstStreamFrame(3, kCancel), "00000403000000000300000008"},
      {"window update", WindowUpdateFrame(0, 65536), "00000408000000000000010000"},
      {"goaway", GoawayFrame(5, kEnhanceYourCalm, "calm"),
       "00000c070000000000000000050000000b63616c6d"},
      {"raw, reserved bit", RawFrame(0xfe, 0xff, 0x80000001, "x"), "000001feff8000000178"},
      {"grpc message", GrpcMessage("abc"), "0000000003616263"},
      {"grpc compressed empty", GrpcMessage("", 1), "0100000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.bytes), c.hex) << c.name;
}

// The empty message in the middle is still a 5-byte prefix on the wire and must come back as an
// empty string rather than vanish.
TEST(FrameBuilder, GrpcMessagesRoundTrip) {
  EXPECT_EQ(ParseGrpcMessages(GrpcMessage("a") + GrpcMessage("") + GrpcMessage("bcd")),
            (std::vector<std::string>{"a", "", "bcd"}));
  // No bytes means no messages, which is a valid result and differs from the nullopt of the two
  // cut-off inputs below.
  EXPECT_EQ(ParseGrpcMessages(""), std::vector<std::string>{});
  // The full message is 5 + 3 = 8 bytes; cut to 7, its prefix promises 3 body bytes and only 2 are
  // there.
  EXPECT_EQ(ParseGrpcMessages(GrpcMessage("abc").substr(0, 7)), std::nullopt);
  // Shorter than the 5-byte prefix. The explicit length is needed: taken as a C string, the
  // literal would end at its first NUL and parse as empty, valid input.
  EXPECT_EQ(ParseGrpcMessages(std::string_view("\0\0\0", 3)), std::nullopt);
}

// RFC 7541 C.4: three requests on one connection, Huffman coded, the later
// ones leaning on the dynamic table the earlier ones filled.
const HeaderFields kRequest1 = {
    {":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const HeaderFields kRequest2 = {{":method", "GET"},
                                {":scheme", "http"},
                                {":path", "/"},
                                {":authority", "www.example.com"},
                                {"cache-control", "no-cache"}};
const HeaderFields kRequest3 = {{":method", "GET"},
                                {":scheme", "https"},
                                {":path", "/index.html"},
                                {":authority", "www.example.com"},
                                {"custom-key", "custom-value"}};
constexpr const char* kBlock1 = "828684418cf1e3c2e5f23a6ba0ab90f4ff";
constexpr const char* kBlock2 = "828684be5886a8eb10649cbf";
constexpr const char* kBlock3 = "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf";

// The three blocks must go through one decoder in this order, because the later ones refer to
// table entries that the earlier ones added.
TEST(Hpack, DecodesAConnectionsBlocksInOrder) {
  HpackDecoder decoder;
  const std::vector<std::pair<const char*, HeaderFields>> blocks = {
      {kBlock1, kRequest1}, {kBlock2, kRequest2}, {kBlock3, kRequest3}};
  for (const auto& [hex, want] : blocks) {
    // Declared inside the loop because Feed appends to its output and never clears it.
    HeaderFields got;
    ASSERT_TRUE(decoder.Feed(Unhex(hex), true, &got));
    EXPECT_EQ(got, want) << hex;
  }
}

// Tries every cut, including 0 and the full size, where one of the two fragments is empty. Each
// turn needs a new decoder, since decoding the third block changes the table that the next turn
// would start from.
TEST(Hpack, DecodesABlockSplitAnywhere) {
  const std::string block = Unhex(kBlock3);
  for (std::size_t cut = 0; cut <= block.size(); ++cut) {
    HpackDecoder decoder;
    HeaderFields got;
    ASSERT_TRUE(decoder.Feed(Unhex(kBlock1), true, &got));
    ASSERT_TRUE(decoder.Feed(Unhex(kBlock2), true, &got));
    // Drops the fields of the first two blocks, which were decoded only to fill the table.
    got.clear();
    ASSERT_TRUE(decoder.Feed(std::string_view(block).substr(0, cut), false, &got));
    ASSERT_TRUE(decoder.Feed(std::string_view(block).substr(cut), true, &got));
    EXPECT_EQ(got, kRequest3) << "cut at " << cut;
  }
}

// Byte equality is stricter than a round trip: it also fixes which fields are sent as table
// references and which as literals. The calls must stay in this order on one encoder.
TEST(Hpack, EncoderKeepsItsDynamicTable) {
  HpackEncoder encoder;
  EXPECT_EQ(Hex(encoder.Encode(kRequest1)), kBlock1);
  EXPECT_EQ(Hex(encoder.Encode(kRequest2)), kBlock2);
  EXPECT_EQ(Hex(encoder.Encode(kRequest3)), kBlock3);
}

// The second block is valid on a new decoder, as the tests above show. It fails here because a
// decoder that has failed once refuses all later input.
TEST(Hpack, BadBlockFails) {
  HpackDecoder decoder;
  HeaderFields got;
  EXPECT_FALSE(decoder.Feed("\xff\xff\xff\xff\xff\xff\x7f", true, &got));  // index far out of range
  EXPECT_FALSE(decoder.Feed(Unhex(kBlock1), true, &got)) << "the connection's table is lost";
}

TEST(FrameReader, CutsFramesAndJoinsHeaderBlocks) {
  HpackEncoder encoder;
  const std::string block = encoder.Encode(kRequest3);
  // HEADERS with padding and priority, then two CONTINUATIONs.
  std::string headers_payload = "\x02";                       // pad length
  headers_payload += std::string("\x80\x00\x00\x01\x10", 5);  // priority
  // The payload is 1 pad length byte, 5 priority bytes, 4 block bytes and 2 padding bytes, 12 in
  // all; only the 4 block bytes may reach the decoder.
  headers_payload += block.substr(0, 4) + std::string(2, '\0');
  // The header block is cut into 4 bytes, 3 bytes and the rest, and only the last CONTINUATION
  // carries END_HEADERS.
  const std::string wire =
      RawFrame(kHeaders, kFlagEndStream | kFlagPadded | kFlagPriority, 1, headers_payload) +
      ContinuationFrame(1, block.substr(4, 3), false) +
      ContinuationFrame(1, block.substr(7), true) +
      RawFrame(kData, kFlagPadded, 1, std::string("\x03") + "body" + std::string(3, '\0')) +
      PingFrame({9, 9, 9, 9, 9, 9, 9, 9});

  // Fed a byte at a time: nothing comes out before a frame is complete.
  FrameReader reader;
  std::vector<Frame> frames;
  for (char c : wire) {
    reader.Append(std::string_view(&c, 1));
    while (auto f = reader.Next()) frames.push_back(std::move(*f));
  }
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_FALSE(reader.hpack_failed());
  EXPECT_EQ(reader.buffered(), 0u);
  // END_STREAM sits on the HEADERS frame although its block goes on for two more frames, so the
  // end of a stream and its decoded fields can arrive on different frames.
  EXPECT_TRUE(frames[0].end_stream());
  // Fields appear only on the frame that completes the block, here the third.
  EXPECT_TRUE(frames[0].fields.empty());
  EXPECT_TRUE(frames[1].fields.empty());
  EXPECT_EQ(frames[2].fields, kRequest3);
  EXPECT_EQ(frames[3].Data(), "body");
  // The frame length covers the pad length byte and the padding: 1 + 4 + 3 = 8, while Data()
  // returns just the 4 bytes of "body".
  EXPECT_EQ(frames[3].length, 8u);
  EXPECT_EQ(frames[4].PingData(), (std::array<uint8_t, 8>{9, 9, 9, 9, 9, 9, 9, 9}));
}

// Reads each kind of payload through its accessor. The Next() calls below must follow the order in
// which the frames are appended.
TEST(Frame, TypedViews) {
  FrameReader reader;
  reader.Append(GoawayFrame(0x80000007, kEnhanceYourCalm, "too_many_pings") +
                SettingsFrame({{kSettingsMaxFrameSize, 16384}, {kSettingsInitialWindowSize, 1}}) +
                WindowUpdateFrame(0, 0x80000010) + RstStreamFrame(1, kCancel) +
                RawFrame(kGoaway, 0, 0, "ab"));
  const Frame goaway = *reader.Next();
  // The frame was built with 0x80000007; the accessor masks the top bit and leaves 7.
  EXPECT_EQ(goaway.GoawayLastStream(), 7u);
  EXPECT_EQ(goaway.ErrorCode(), kEnhanceYourCalm);
  EXPECT_EQ(goaway.GoawayDebug(), "too_many_pings");
  EXPECT_EQ(reader.Next()->Settings(),
            (std::vector<std::pair<uint16_t, uint32_t>>{{kSettingsMaxFrameSize, 16384},
                                                        {kSettingsInitialWindowSize, 1}}));
  EXPECT_EQ(reader.Next()->WindowIncrement(), 0x10u) << "reserved bit dropped";
  EXPECT_EQ(reader.Next()->ErrorCode(), kCancel);
  // Its 2-byte payload is too short for either GOAWAY number, so the accessors fall back to zero
  // and an empty view instead of reading past the end.
  const Frame short_goaway = *reader.Next();
  EXPECT_EQ(short_goaway.ErrorCode(), 0u);
  EXPECT_EQ(short_goaway.GoawayDebug(), "");
}

// A scripted server on loopback: one connection, fixed bytes out, everything
// the client sent recorded until it closes.
class ScriptedPeer {
 public:
  // Listens before any thread exists, so a client can connect as soon as the constructor returns.
  // The port stays zero in the bound address, which lets the kernel pick a free one, and
  // getsockname reads the choice back. Failures are reported with ADD_FAILURE because gtest's
  // ASSERT macros cannot be used in a constructor.
  ScriptedPeer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listen_fd_, 1) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~ScriptedPeer() {
    // Joins before closing the listening socket, which the thread uses in accept. The check covers
    // a peer that was never run and one already joined by Received().
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
  }

  uint16_t port() const { return port_; }

  // Waits for `expect_first` bytes, writes `script`, half-closes, then keeps
  // reading until the client closes.
  void Run(std::size_t expect_first, std::string script) {
    // The thread owns its copy of the script but reaches the members through `this`, so the peer
    // must outlive it; the join in the destructor sees to that.
    thread_ = std::thread([this, expect_first, script = std::move(script)] {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      // Applies to each recv: after five seconds without data it fails, and the loop around it
      // ends.
      timeval tv{5, 0};  // never outlive a broken test by much
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      // Counts across reads, since TCP may deliver the client's bytes in pieces. With expect_first
      // at 0 the script goes out right after accept.
      while (received_.size() < expect_first) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        received_.append(buf, static_cast<std::size_t>(n));
      }
      (void)!send(fd, script.data(), script.size(), MSG_NOSIGNAL);
      // The client sees end of file after the script but can still send, so its late ACKs are
      // recorded too.
      shutdown(fd, SHUT_WR);
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
        received_.append(buf, static_cast<std::size_t>(n));
      }
      close(fd);
    });
  }

  // Valid once the client has closed.
  const std::string& Received() {
    thread_.join();
    return received_;
  }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string received_;
};

// Interleaves two streams so that the client has to queue stream 3's frame while it collects
// stream 1. Stream 1's header block is also split over two frames.
TEST(H2Client, ReadsAStreamAndHandsBackTheRest) {
  ScriptedPeer peer;
  HpackEncoder server_hpack;
  const HeaderFields response = {{":status", "200"}, {"content-type", "application/grpc"}};
  const HeaderFields trailers = {{"grpc-status", "0"}, {"grpc-message", ""}};
  // Encoded in wire order: the second block leans on the first one's table entries.
  const std::string block_for_3 = server_hpack.Encode(response);
  const std::string block_for_1 = server_hpack.Encode(response);
  const std::array<uint8_t, 8> ping = {1, 2, 3, 4, 5, 6, 7, 8};
  // The peer waits for the preface and a SETTINGS frame with no payload, which is just its 9-byte
  // header, so the script answers a client that has already spoken.
  peer.Run(kClientPreface.size() + 9,
           SettingsFrame({{kSettingsMaxFrameSize, 16384}}) + PingFrame(ping) +
               HeadersFrameFromBlock(3, block_for_3, false) +
               HeadersFrameFromBlock(1, block_for_1.substr(0, 1), false, false) +
               ContinuationFrame(1, block_for_1.substr(1), true) +
               DataFrame(1, GrpcMessage("ok"), false) +
               HeadersFrameFromBlock(1, server_hpack.Encode(trailers), true) +
               RstStreamFrame(3, kCancel));

  H2Client client;
  ASSERT_TRUE(client.Connect(peer.port()));
  // Must be on before the reads: the PING follows the server's SETTINGS in the script, and the
  // final comparison expects its ACK.
  client.set_auto_ack_pings(true);
  ASSERT_TRUE(client.Handshake(milliseconds(5000)));
  ASSERT_TRUE(client.server_settings().has_value());
  EXPECT_EQ(client.server_settings()->Settings(),
            (std::vector<std::pair<uint16_t, uint32_t>>{{kSettingsMaxFrameSize, 16384}}));

  const CallResult one = client.ReadStream(1, milliseconds(5000));
  EXPECT_TRUE(one.ended);
  EXPECT_FALSE(one.rst);
  EXPECT_EQ(one.headers, response);
  EXPECT_EQ(one.trailers, trailers);
  EXPECT_EQ(ParseGrpcMessages(one.data), std::vector<std::string>{"ok"});
  // HEADERS, CONTINUATION, DATA and the HEADERS that carries the trailers.
  EXPECT_EQ(one.frames.size(), 4u);
  // Only the PING is left for this read, because Handshake has already taken the SETTINGS frame.
  ASSERT_EQ(one.connection_frames.size(), 1u);
  EXPECT_EQ(one.connection_frames[0].type, kPing);

  // Stream 3's HEADERS was put aside; its RST follows from the socket.
  const CallResult three = client.ReadStream(3, milliseconds(5000));
  EXPECT_EQ(three.headers, response) << "decoded in wire order, before stream 1's block";
  EXPECT_TRUE(three.rst);
  EXPECT_EQ(three.rst_code, kCancel);
  EXPECT_FALSE(client.hpack_failed());

  EXPECT_TRUE(client.WaitClosed(milliseconds(5000)));
  EXPECT_EQ(client.ReadFrame(milliseconds(10)), std::nullopt);
  // The peer's thread reads until this close; without it, Received() would wait for the receive
  // timeout.
  client.Close();
  // Compares everything the client sent, in order, so an extra frame or a missing ACK fails as
  // well.
  EXPECT_EQ(Hex(peer.Received()), Hex(std::string(kClientPreface) + SettingsFrame({}) +
                                      SettingsFrame({}, true) + PingFrame(ping, true)));
}

// The stream stops without END_STREAM when the peer half-closes. The result must say the
// connection closed and still keep the data that came before.
TEST(H2Client, EndsWithoutAStreamEnd) {
  ScriptedPeer peer;
  peer.Run(0, DataFrame(1, "partial", false));
  H2Client client;
  ASSERT_TRUE(client.Connect(peer.port()));
  const CallResult r = client.ReadStream(1, milliseconds(5000));
  EXPECT_EQ(r.data, "partial");
  EXPECT_FALSE(r.ended);
  EXPECT_TRUE(r.closed);
  EXPECT_FALSE(r.timed_out);
  client.Close();
  EXPECT_EQ(peer.Received(), "") << "nothing ACKed unasked";
}

// No frame and no close both look like nothing to read; closed() and timed_out are what tell a
// silent peer from a finished one.
TEST(H2Client, SilentPeerTimesOut) {
  ScriptedPeer peer;  // listens, never accepts: the kernel completes the connect
  H2Client client;
  ASSERT_TRUE(client.Connect(peer.port()));
  EXPECT_EQ(client.ReadFrame(milliseconds(50)), std::nullopt);
  EXPECT_FALSE(client.closed());
  EXPECT_FALSE(client.WaitClosed(milliseconds(50)));
  const CallResult r = client.ReadStream(1, milliseconds(50));
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.closed);
}

TEST(H2Client, ConnectFailsWithoutListener) {
  uint16_t port = 0;
  {
    // Borrows a port the kernel just handed out and frees it at the end of the scope, so the
    // connect below finds no listener.
    ScriptedPeer gone;
    port = gone.port();
  }
  H2Client client;
  EXPECT_FALSE(client.Connect(port));
  EXPECT_FALSE(client.Send("x"));
}

}  // namespace
}  // namespace kelm::test
