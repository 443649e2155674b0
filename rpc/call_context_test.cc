#include "rpc/call_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <utility>

namespace kelm::rpc {
namespace {

using ::testing::ElementsAre;

// Every way of attaching trailing metadata, each adding "k: v".
const std::function<Status(CallContext&)> kAttach[] = {
    [](CallContext& ctx) {
      return ctx.SetTrailer(Metadata::FromPairs({{"k", "v"}}));
    },
    [](CallContext& ctx) {
      Metadata md = Metadata::FromPairs({{"k", "v"}});
      return ctx.SetTrailer(std::move(md));
    },
    [](CallContext& ctx) { return ctx.SetTrailer("k", "v"); },
};

// Once the stream is done, closed or cancelled, nothing more is attached
// whichever way it is tried; a renewed context takes trailers again.
TEST(CallContextTest, TrailersAreRefusedOnceTheStreamIsDone) {
  const std::function<void(CallContext&)> kEnd[] = {
      [](CallContext& ctx) { ctx.MarkClosed(); },
      [](CallContext& ctx) { ctx.Cancel(); },
  };
  for (std::size_t a = 0; a < std::size(kAttach); ++a) {
    for (std::size_t e = 0; e < std::size(kEnd); ++e) {
      SCOPED_TRACE(testing::Message() << "attach " << a << ", end " << e);
      CallContext ctx;
      ASSERT_TRUE(kAttach[a](ctx).ok());
      kEnd[e](ctx);
      const Status refused = kAttach[a](ctx);
      EXPECT_EQ(refused.code(), Code::kInternal);
      EXPECT_EQ(refused.message(), "transport: the stream is done");
      EXPECT_THAT(ctx.trailer().Get("k"), ElementsAre("v")) << "attached after the end";

      ctx.Renew(nullptr, std::nullopt);
      EXPECT_TRUE(kAttach[a](ctx).ok());
      EXPECT_THAT(ctx.trailer().Get("k"), ElementsAre("v"));
    }
  }
}

}  // namespace
}  // namespace kelm::rpc
