// The real core binary against Debian's grpc++ client, with stubs generated
// from our own schema files: what a C++ user of the service sees, and what the
// server's log shows for it, to the byte.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kelm/proto/core.grpc.pb.h"
#include "test/support/core_process.h"
#include "test/support/process.h"

namespace kelm::test {
namespace {

using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every log entry starts with the local date and time and one space.
const std::regex kDate(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
constexpr std::size_t kDateBytes = 20;
constexpr int kMaxMessageBytes = 4194304;

struct CallResult {
  grpc::Status status;
  core::HealthCheckResponse response;
  std::multimap<std::string, std::string> initial, trailing;
};

CallResult Check(core::Core::Stub& stub, const std::string& request_version,
                 const Pairs& metadata = {},
                 std::optional<std::chrono::system_clock::duration> timeout = 10s) {
  grpc::ClientContext ctx;
  for (const auto& [key, value] : metadata) ctx.AddMetadata(key, value);
  if (timeout) ctx.set_deadline(std::chrono::system_clock::now() + *timeout);
  core::HealthCheckRequest request;
  request.set_version(request_version);
  CallResult r;
  r.status = stub.Check(&ctx, request, &r.response);
  for (const auto& [k, v] : ctx.GetServerInitialMetadata())
    r.initial.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  for (const auto& [k, v] : ctx.GetServerTrailingMetadata())
    r.trailing.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return r;
}

std::vector<std::string> Values(const std::multimap<std::string, std::string>& md,
                                const std::string& key) {
  std::vector<std::string> out;
  for (auto [it, end] = md.equal_range(key); it != end; ++it) out.push_back(it->second);
  return out;
}

// At most the first 300 bytes of a log, for failure messages: one entry of
// Check may hold megabytes.
std::string Excerpt(std::string_view log) {
  return std::string(log.substr(0, 300)) + (log.size() > 300 ? "..." : "");
}

// Checks that log is exactly the given entries, in order: each one the
// date-time prefix, the message and a line feed.
::testing::AssertionResult IsEntries(std::string_view log,
                                     const std::vector<std::string>& messages) {
  std::size_t pos = 0;
  for (const std::string& m : messages) {
    const std::string prefix(log.substr(pos, kDateBytes));
    if (!std::regex_match(prefix, kDate)) {
      return ::testing::AssertionFailure()
             << "no date-time prefix at byte " << pos << " of: " << Excerpt(log);
    }
    pos += prefix.size();
    if (log.substr(pos, m.size() + 1) != m + "\n") {
      return ::testing::AssertionFailure() << "expected entry \"" << Excerpt(m) << "\\n\" at byte "
                                           << pos << " of: " << Excerpt(log);
    }
    pos += m.size() + 1;
  }
  if (pos != log.size()) {
    return ::testing::AssertionFailure()
           << "extra bytes after the entries: " << Excerpt(log.substr(pos));
  }
  return ::testing::AssertionSuccess();
}

class GrpcppInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Status started = core_.Start(CORE_BINARY, {"-port", "0"});
    ASSERT_TRUE(started.ok()) << started.message();
    ASSERT_NE(core_.startup_line().find(" [::]:"), std::string::npos) << core_.startup_line();
    port_ = std::to_string(core_.port());
    log_start_ = core_.Stderr().size();
  }

  // A channel with a connection of its own: grpc++ shares subchannels
  // between channels to one target unless told not to.
  std::shared_ptr<grpc::Channel> NewChannel(const std::string& host = "127.0.0.1") {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(host + ":" + port_, grpc::InsecureChannelCredentials(), args);
  }

  // The log written since the server started listening, once it holds at
  // least line_feeds line feeds (or after a bound, for the test to fail on).
  std::string LogSinceStart(std::size_t line_feeds) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      std::string log = core_.Stderr().substr(log_start_);
      if (static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) >= line_feeds ||
          std::chrono::steady_clock::now() > deadline) {
        return log;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // Every call i sent metadata version "m<i>" and request version "r<i>":
  // the log holds exactly one whole line of each per call, in any order.
  void ExpectTwoWholeLinesPerCall(int calls) {
    const std::string log = LogSinceStart(2 * calls);
    const std::regex line(
        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (?:metadata: \[m(\d+)\]|SDK Version: r(\d+)))");
    std::vector<int> metadata_seen(calls), version_seen(calls);
    std::size_t pos = 0;
    int lines = 0;
    while (pos < log.size()) {
      const std::size_t end = log.find('\n', pos);
      ASSERT_NE(end, std::string::npos) << "unterminated line: " << log.substr(pos);
      const std::string text = log.substr(pos, end - pos);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(text, m, line)) << "line " << lines << ": " << text;
      const int id = std::stoi(m[1].matched ? m[1].str() : m[2].str());
      ASSERT_LT(id, calls) << text;
      ++(m[1].matched ? metadata_seen : version_seen)[id];
      ++lines;
      pos = end + 1;
    }
    EXPECT_EQ(lines, 2 * calls);
    for (int i = 0; i < calls; ++i) {
      EXPECT_EQ(metadata_seen[i], 1) << "metadata line of call " << i;
      EXPECT_EQ(version_seen[i], 1) << "version line of call " << i;
    }
  }

  CoreProcess core_;
  std::string port_;
  std::size_t log_start_ = 0;
};

TEST_F(GrpcppInteropTest, CheckAnswersOkWithTrailerOverIpv4AndIpv6) {
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    core::Core::Stub stub(NewChannel(host));
    const CallResult r = Check(stub, "0.4.2", {{"version", "2.0.1"}});
    ASSERT_TRUE(r.status.ok()) << host << ": " << r.status.error_code() << " "
                               << r.status.error_message();
    EXPECT_EQ(r.status.error_message(), "");
    EXPECT_TRUE(r.response.status()) << host;
    EXPECT_EQ(r.response.message(), "ok") << host;
    EXPECT_EQ(Values(r.trailing, "trailer-key"), std::vector<std::string>{"val"}) << host;
    EXPECT_EQ(Values(r.initial, "trailer-key"), std::vector<std::string>{}) << host;
  }
  EXPECT_TRUE(IsEntries(LogSinceStart(4), {"metadata: [2.0.1]", "SDK Version: 0.4.2",
                                           "metadata: [2.0.1]", "SDK Version: 0.4.2"}));
}

TEST_F(GrpcppInteropTest, ClientDeadlinesInEveryUnitAreHonouredAndTheCallSucceeds) {
  // grpc++ writes grpc-timeout in the unit that fits the value, so these
  // reach the server as milliseconds, seconds, hours and a large hour count.
  const std::optional<std::chrono::system_clock::duration> timeouts[] = {
      std::nullopt, 2500ms, 10s, 3h, std::chrono::hours(24 * 400)};
  core::Core::Stub stub(NewChannel());
  for (const auto& timeout : timeouts) {
    const CallResult r = Check(stub, "0.4.2", {}, timeout);
    EXPECT_TRUE(r.status.ok()) << (timeout ? timeout->count() : -1) << ": " << r.status.error_code()
                               << " " << r.status.error_message();
    EXPECT_EQ(r.response.message(), "ok");
  }
}

TEST_F(GrpcppInteropTest, UnknownServiceOrMethodIsUnimplementedAndLogsNothing) {
  const struct {
    const char* path;
    const char* message;
  } cases[] = {
      {"/core.Core/Nope", "unknown method Nope for service core.Core"},
      {"/core.Core/check", "unknown method check for service core.Core"},
      {"/x.Y/Check", "unknown service x.Y"},
      {"/core.core/Check", "unknown service core.core"},
      {"/grpc.health.v1.Health/Check", "unknown service grpc.health.v1.Health"},
  };
  grpc::TemplatedGenericStub<core::HealthCheckRequest, core::HealthCheckResponse> stub(
      NewChannel());
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    core::HealthCheckRequest request;
    request.set_version("0.4.2");
    core::HealthCheckResponse response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, c.path, grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status s) { done.set_value(std::move(s)); });
    const grpc::Status s = done.get_future().get();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.path;
    EXPECT_EQ(s.error_message(), c.message) << c.path;
  }
  // A good call afterwards: its two entries are all the log holds.
  core::Core::Stub good(NewChannel());
  ASSERT_TRUE(Check(good, "0.4.2").status.ok());
  EXPECT_TRUE(IsEntries(LogSinceStart(2), {"metadata: []", "SDK Version: 0.4.2"}));
}

TEST_F(GrpcppInteropTest, RequestsOverFourMebibytesAreRefusedAndExactlyFourPass) {
  // The encoded request is 1 tag byte, 4 length bytes and the version.
  const struct {
    int version_bytes;
    grpc::StatusCode code;
    const char* message;
  } cases[] = {
      {kMaxMessageBytes - 4, grpc::StatusCode::RESOURCE_EXHAUSTED,
       "grpc: received message larger than max (4194305 vs. 4194304)"},
      {kMaxMessageBytes + 1, grpc::StatusCode::RESOURCE_EXHAUSTED,
       "grpc: received message larger than max (4194310 vs. 4194304)"},
      {kMaxMessageBytes - 5, grpc::StatusCode::OK, ""},  // exactly 4194304 bytes
  };
  core::Core::Stub stub(NewChannel());
  for (const auto& c : cases) {
    const CallResult r = Check(stub, std::string(c.version_bytes, 'v'));
    EXPECT_EQ(r.status.error_code(), c.code) << c.version_bytes;
    EXPECT_EQ(r.status.error_message(), c.message) << c.version_bytes;
  }
  // Only the call that passed reached Check.
  EXPECT_TRUE(
      IsEntries(LogSinceStart(2),
                {"metadata: []", "SDK Version: " + std::string(kMaxMessageBytes - 5, 'v')}));
}

TEST_F(GrpcppInteropTest, ThousandSequentialCallsAllSucceed) {
  constexpr int kCalls = 1000;
  core::Core::Stub stub(NewChannel());
  for (int i = 0; i < kCalls; ++i) {
    const CallResult r =
        Check(stub, "r" + std::to_string(i), {{"version", "m" + std::to_string(i)}});
    ASSERT_TRUE(r.status.ok()) << i << ": " << r.status.error_message();
    ASSERT_EQ(r.response.message(), "ok") << i;
    ASSERT_EQ(Values(r.trailing, "trailer-key"), std::vector<std::string>{"val"}) << i;
  }
  ExpectTwoWholeLinesPerCall(kCalls);
}

TEST_F(GrpcppInteropTest, ThousandConcurrentCallsOnFourConnectionsAllSucceed) {
  constexpr int kCalls = 1000;
  constexpr int kChannels = 4;
  std::vector<std::unique_ptr<core::Core::Stub>> stubs;
  for (int i = 0; i < kChannels; ++i) stubs.push_back(core::Core::NewStub(NewChannel()));

  struct Call {
    grpc::ClientContext ctx;
    core::HealthCheckRequest request;
    core::HealthCheckResponse response;
    grpc::Status status;
  };
  std::vector<std::unique_ptr<Call>> calls;
  std::mutex mu;
  std::condition_variable cv;
  int pending = kCalls;
  for (int i = 0; i < kCalls; ++i) {
    auto call = std::make_unique<Call>();
    // The deadline bounds the wait below: every callback runs by then.
    call->ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    call->ctx.AddMetadata("version", "m" + std::to_string(i));
    call->request.set_version("r" + std::to_string(i));
    Call* c = call.get();
    calls.push_back(std::move(call));
    stubs[i % kChannels]->async()->Check(&c->ctx, &c->request, &c->response,
                                         [&, c](grpc::Status s) {
                                           std::lock_guard lock(mu);
                                           c->status = std::move(s);
                                           if (--pending == 0) cv.notify_one();
                                         });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pending == 0; });
  }
  for (int i = 0; i < kCalls; ++i) {
    const Call& c = *calls[i];
    ASSERT_TRUE(c.status.ok()) << i << ": " << c.status.error_code() << " "
                               << c.status.error_message();
    ASSERT_EQ(c.response.message(), "ok") << i;
    std::vector<std::string> trailer;
    for (auto [it, end] = c.ctx.GetServerTrailingMetadata().equal_range("trailer-key"); it != end;
         ++it) {
      trailer.emplace_back(it->second.data(), it->second.size());
    }
    ASSERT_EQ(trailer, std::vector<std::string>{"val"}) << i;
  }
  ExpectTwoWholeLinesPerCall(kCalls);
}

// The log entries of Check to the byte, for the inputs that need care: lists
// of several or empty values, values with spaces, text that looks like a
// format, a line break and an empty version. The worked example comes last
// so that a stray byte after any earlier entry shows as a mismatch.
TEST_F(GrpcppInteropTest, LogLinesHoldTheValuesVerbatim) {
  const struct {
    Pairs metadata;
    std::string version;
    std::vector<std::string> entries;
  } cases[] = {
      {{}, "none", {"metadata: []", "SDK Version: none"}},
      {{{"version", "a"}, {"x-version", "z"}, {"version", "b"}},
       "%d",
       {"metadata: [a b]", "SDK Version: %d"}},
      {{{"version", "1 2"}}, "x\ny", {"metadata: [1 2]", "SDK Version: x\ny"}},
      {{{"version", ""}, {"version", ""}}, "", {"metadata: [ ]", "SDK Version: "}},
      {{{"version", ""}}, "%s%v", {"metadata: []", "SDK Version: %s%v"}},
      {{{"version", "2.0.1"}}, "0.4.2", {"metadata: [2.0.1]", "SDK Version: 0.4.2"}},
  };
  core::Core::Stub stub(NewChannel());
  std::vector<std::string> all;
  std::size_t line_feeds = 0;
  for (const auto& c : cases) {
    const CallResult r = Check(stub, c.version, c.metadata);
    EXPECT_TRUE(r.status.ok()) << c.version << ": " << r.status.error_message();
    all.insert(all.end(), c.entries.begin(), c.entries.end());
    for (const auto& e : c.entries) line_feeds += 1 + std::count(e.begin(), e.end(), '\n');
  }
  EXPECT_TRUE(IsEntries(LogSinceStart(line_feeds), all));
}

}  // namespace
}  // namespace kelm::test
