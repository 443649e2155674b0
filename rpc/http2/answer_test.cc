/*
 * Builds each kind of answer block from small inputs and compares its fields, in order, with
 * literal lists. A second test works out from the block's own size how much message a limit leaves
 * room for, and a third adds enough trailers to outgrow the inline slots. Nv() is read only after
 * a move, when a stale pointer would show.
 */
#include "rpc/http2/answer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kelm::rpc::http2 {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

TEST(AnswerTest, BlocksHaveTheirShape) {
  Metadata trailer;
  trailer.Append("x-t", "1");
  trailer.Append("x-t", "2");
  // Blocks point at the caller's values: these outlive them.
  const Refused bad_type{415, Code::kInvalidArgument, "invalid gRPC request content-type \"\"",
                         "application/grpc"};
  const Refused unknown{200, Code::kUnimplemented, "unknown service x", "application/grpc"};
  struct Case {
    const char* name;
    HeaderBlock block;
    Fields want;
  };
  // The percent sign in the message comes out as %25, while quotes stay as they are. The repeated
  // x-t key stays two fields, in the order appended.
  Case cases[] = {
      {"response head",
       ResponseHead("application/grpc+proto"),
       {{":status", "200"}, {"content-type", "application/grpc+proto"}}},
      {"trailers after the message",
       SuccessTrailers(trailer),
       {{"grpc-status", "0"}, {"grpc-message", ""}, {"x-t", "1"}, {"x-t", "2"}}},
      {"trailers-only with metadata",
       TrailersOnly("application/grpc", Status(Code::kNotFound, "no such 100%"), &trailer,
                    kNoLimit),
       {{":status", "200"},
        {"content-type", "application/grpc"},
        {"grpc-status", "5"},
        {"grpc-message", "no such 100%25"},
        {"x-t", "1"},
        {"x-t", "2"}}},
      {"refusal over HTTP",
       Refusal(bad_type, kNoLimit),
       {{":status", "415"},
        {"content-type", "application/grpc"},
        {"grpc-status", "3"},
        {"grpc-message", "invalid gRPC request content-type \"\""}}},
      {"refusal in a trailers-only answer",
       Refusal(unknown, kNoLimit),
       {{":status", "200"},
        {"content-type", "application/grpc"},
        {"grpc-status", "12"},
        {"grpc-message", "unknown service x"}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.block.Fields(), c.want);
    // What nghttp2 gets is what the fields say, also after the block moved.
    HeaderBlock moved = std::move(c.block);
    // A short string can keep its bytes inside the object, so moving a block can change the
    // address of a value it holds.
    ASSERT_EQ(moved.Nv().size(), c.want.size());
    const nghttp2_nv& last = moved.Nv().back();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(last.value), last.valuelen),
              c.want.back().second);
  }
}

TEST(AnswerTest, TheMessageIsCutToFitTheClientsListSize) {
  const std::string text(1000, 'a');
  Metadata trailer;
  const std::string long_value(100, 't');
  trailer.Append("x-t", std::string_view(long_value));
  for (const std::size_t limit :
       {std::size_t{0}, std::size_t{200}, std::size_t{400}, std::size_t{1300}, kNoLimit}) {
    SCOPED_TRACE(limit);
    HeaderBlock block =
        TrailersOnly("application/grpc", Status(Code::kInternal, text), &trailer, limit);
    const Fields fields = block.Fields();
    ASSERT_EQ(fields[3].first, "grpc-message");
    const std::size_t others = block.ListBytes() - ListBytes("grpc-message", fields[3].second);
    // An empty grpc-message costs 44: 12 for the name and 32 for the field. The other fields take
    // 42 + 60 + 45 + 135 = 282, so a limit of 400 leaves 74 characters and one of 200 leaves none.
    // Comparing first keeps the unsigned subtraction from wrapping.
    const std::size_t room = limit > others + 44 ? limit - others - 44 : 0;
    EXPECT_EQ(fields[3].second.size(), std::min(text.size(), room));
    // With no room the message is empty but the other fields still go out, so the block may exceed
    // the limit.
    if (limit != kNoLimit && room > 0) {
      EXPECT_LE(block.ListBytes(), limit);
    }
  }
}

TEST(AnswerTest, LongTrailersSpillAndStayWhole) {
  Metadata trailer;
  for (int i = 0; i < 20; ++i) trailer.Append(std::string_view("x-" + std::to_string(i)), "v");
  HeaderBlock block =
      TrailersOnly("application/grpc", Status(Code::kInternal, "m"), &trailer, kNoLimit);
  const Fields fields = block.Fields();
  ASSERT_EQ(fields.size(), 24u);
  // Fields 2 and 3 were added while the block was still inline, so they show that the switch to
  // the heap keeps what came before.
  EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"grpc-status", "13"}));
  EXPECT_EQ(fields[3], (std::pair<std::string, std::string>{"grpc-message", "m"}));
  EXPECT_EQ(fields[23].first, "x-19");
}

}  // namespace
}  // namespace kelm::rpc::http2
