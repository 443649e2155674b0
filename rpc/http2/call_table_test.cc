// The call table's counts as the rest of the connection sees them: what the
// account holds and may shed as a call moves through its states, the calls
// open and the request bytes buffered, and the spare calls a quiet
// connection gives back.
#include "rpc/http2/call_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc/http2/message_framer.h"

namespace kelm::rpc::http2 {
namespace {

constexpr CallTable::TimePoint kNow{};

using State = Call::State;

constexpr std::size_t kFieldBytes = 200;

// A message prefix announcing `body` bytes, then the first `sent` of them.
std::string PartialMessage(uint32_t body, std::size_t sent) {
  std::string out(5, '\0');
  MessageFramer::WritePrefix(body, out.data());
  return out + std::string(sent, 'm');
}

class CallTableTest : public ::testing::Test {
 protected:
  // A call whose head stored kFieldBytes and whose message is partly in.
  Call& OpenWithRequest(int32_t stream, std::size_t sent = 300) {
    Call& call = table_.Open(stream);
    table_.ChargeField(call, kFieldBytes);
    EXPECT_EQ(call.framer().Feed(PartialMessage(8000, sent)).kind, FramerResult::Kind::kNeedMore);
    EXPECT_TRUE(table_.TookRequestBytes(call, false));
    return call;
  }

  MemoryBudget budget_{std::size_t{1} << 30};
  ConnectionAccount account_{budget_, std::size_t{1} << 30};
  CallTable table_{account_, /*max_buffered_request_bytes=*/4096, /*max_message_bytes=*/1 << 20,
                   /*max_spare_calls=*/4, /*spare_call_lifetime=*/std::chrono::seconds(1)};
};

TEST_F(CallTableTest, WhatEachStateHoldsAndMayShed) {
  struct Case {
    const char* name;
    std::vector<State> path;  // from kReceivingHeaders
    // After the path: the request's bytes (fields, message) still held; the
    // answer's bytes held; all of it sheddable (the handler has not run).
    bool request_held = false;
    bool answer_held = false;
    bool sheddable = false;
  };
  const Case cases[] = {
      {.name = "receiving its head", .path = {}, .request_held = true, .sheddable = true},
      {.name = "admitted, awaiting its message",
       .path = {State::kAwaitingMessage},
       .request_held = true,
       .sheddable = true},
      {.name = "answered from its head", .path = {State::kAnswered}, .answer_held = true},
      {.name = "answered once admitted",
       .path = {State::kAwaitingMessage, State::kAnswered},
       .answer_held = true},
      {.name = "refused from its head", .path = {State::kReset}},
      {.name = "reset while awaiting its message",
       .path = {State::kAwaitingMessage, State::kReset}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBudget budget(std::size_t{1} << 30);
    ConnectionAccount account(budget, std::size_t{1} << 30);
    CallTable table(account, 4096, 1 << 20, 4, std::chrono::seconds(1));
    Call& call = table.Open(1);
    const std::size_t bare = account.held();
    EXPECT_GT(bare, 0u) << "the call itself is charged";
    EXPECT_EQ(account.sheddable(), bare);
    table.ChargeField(call, kFieldBytes);
    ASSERT_EQ(call.framer().Feed(PartialMessage(1000, 300)).kind, FramerResult::Kind::kNeedMore);
    ASSERT_TRUE(table.TookRequestBytes(call, false));
    const std::size_t message = call.framer().HeldBytes();
    EXPECT_EQ(table.buffered_request_bytes(), message);
    EXPECT_EQ(account.held(), bare + kFieldBytes + message);

    call.response = std::string(500, 'r');
    for (const State next : c.path) table.MoveTo(call, next);
    EXPECT_EQ(call.state(), c.path.empty() ? State::kReceivingHeaders : c.path.back());
    EXPECT_EQ(table.open(), 1u);
    const std::size_t request = c.request_held ? kFieldBytes + message : 0;
    const std::size_t answer = c.answer_held ? call.response.capacity() : 0;
    EXPECT_EQ(account.held(), bare + request + answer);
    EXPECT_EQ(table.buffered_request_bytes(), c.request_held ? message : 0);
    EXPECT_EQ(account.sheddable(), c.sheddable ? account.held() : 0);
    EXPECT_EQ(table.answered_bytes() > 0, c.answer_held);
    EXPECT_EQ(table.LargestUnrun(), c.sheddable ? &call : nullptr);

    // The stream closes: its counts leave at once, its memory with the release.
    table.Close(call);
    EXPECT_EQ(table.open(), 0u);
    EXPECT_EQ(account.held(), 0u);
    EXPECT_EQ(account.sheddable(), 0u);
    EXPECT_EQ(table.buffered_request_bytes(), 0u);
    EXPECT_EQ(table.answered_bytes(), 0u);
    table.ReleaseClosed(kNow);
    ASSERT_TRUE(table.has_spare());
    EXPECT_GT(account.held(), 0u) << "a spare call is charged";
    EXPECT_EQ(account.sheddable(), 0u) << "nor can it be shed";
    table.DropSpare();
    EXPECT_EQ(account.held(), 0u);
  }
}

TEST_F(CallTableTest, PastTheBufferedBytesOnlyTheOldestWaitingCallGoesOn) {
  Call& oldest = OpenWithRequest(1);
  table_.MoveTo(oldest, State::kAwaitingMessage);
  Call& younger = OpenWithRequest(3);
  table_.MoveTo(younger, State::kAwaitingMessage);
  EXPECT_EQ(table_.open(), 2u);
  // Each call's next bytes take the connection past its 4096 buffered bytes.
  ASSERT_EQ(younger.framer().Feed(std::string(4000, 'm')).kind, FramerResult::Kind::kNeedMore);
  EXPECT_FALSE(table_.TookRequestBytes(younger, false));
  ASSERT_EQ(oldest.framer().Feed(std::string(600, 'm')).kind, FramerResult::Kind::kNeedMore);
  EXPECT_TRUE(table_.TookRequestBytes(oldest, false));
  EXPECT_GT(table_.buffered_request_bytes(), 4096u);
  // The largest call that has not run is the younger one, and refusing it
  // gives its request bytes back.
  EXPECT_EQ(table_.LargestUnrun(), &younger);
  table_.MoveTo(younger, State::kReset);
  EXPECT_EQ(table_.buffered_request_bytes(), oldest.framer().HeldBytes());
  EXPECT_EQ(table_.LargestUnrun(), &oldest);
  EXPECT_LT(account_.sheddable(), account_.held()) << "the refused call is no longer sheddable";
}

TEST_F(CallTableTest, AQuietConnectionGivesItsSpareCallsBackByTheSecondTrim) {
  for (int32_t stream = 1; stream <= 11; stream += 2) table_.Close(table_.Open(stream));
  table_.ReleaseClosed(kNow);
  ASSERT_TRUE(table_.has_spare()) << "kept up to max_spare_calls";
  const std::size_t spare = account_.held();
  // A stream takes a spare call: no new one is charged.
  Call& reused = table_.Open(13);
  EXPECT_LE(account_.held(), spare);
  table_.Close(reused);
  table_.ReleaseClosed(kNow);
  EXPECT_EQ(account_.held(), spare);
  table_.TrimSpareIfDue(table_.trim_at());
  EXPECT_TRUE(table_.has_spare()) << "the ones taken since the last trim stay";
  table_.TrimSpareIfDue(table_.trim_at());
  EXPECT_FALSE(table_.has_spare());
  EXPECT_EQ(account_.held(), 0u);
}

}  // namespace
}  // namespace kelm::rpc::http2
