/*
 * Calls server::Check directly with a hand-made CallContext, without an RPC server, and looks at
 * its three effects: the result, the log text on stderr and the trailer left in the context.
 * CaptureStderr redirects descriptor 2 for the whole process, so anything else written there
 * meanwhile would land in the compared text.
 */
#include "services/cmd/core/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace core {
namespace {

// Runs fn with fd 2 sent to a temporary file; gives back what was written.
template <typename Fn>
std::string CaptureStderr(Fn fn) {
  // A writable array, since mkstemp replaces the X's in place; unlink later needs the resulting
  // name.
  char path[] = "/tmp/server_test_XXXXXX";
  const int tmp = mkstemp(path);
  const int saved = dup(2);
  dup2(tmp, 2);
  fn();
  // Restored before anything is checked, so failure messages of the test reach the real stderr.
  dup2(saved, 2);
  close(saved);
  std::string out;
  // Descriptor 2 shared its file offset with tmp, so the offset stands at the end of what fn
  // wrote.
  lseek(tmp, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = read(tmp, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(tmp);
  unlink(path);
  return out;
}

TEST(ServerCheck, WithoutMetadataFailsAndDoesNothingElse) {
  server s;
  kelm::rpc::CallContext ctx;  // no metadata attached at all
  HealthCheckRequest in;
  in.set_version("0.4.2");
  std::optional<kelm::StatusOr<std::unique_ptr<HealthCheckResponse>>> result;
  const std::string err = CaptureStderr([&] { result.emplace(s.Check(ctx, in)); });
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->status().code(), kelm::Code::kUnknown);
  EXPECT_EQ(result->status().message(), "missing metadata");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(ctx.trailer().empty());
}

TEST(ServerCheck, LogsTwoLinesThenAttachesTheTrailer) {
  struct Case {
    std::vector<std::string> versions;
    std::string sdk;
    std::string first, second;
  };
  // "%d" must come out as it is, not act as a format, and "x\ny" keeps its newline.
  const Case cases[] = {
      {{}, "", "metadata: []", "SDK Version: "},
      {{"2.0.1"}, "0.4.2", "metadata: [2.0.1]", "SDK Version: 0.4.2"},
      {{"a", "b"}, "%d", "metadata: [a b]", "SDK Version: %d"},
      {{"", ""}, "x\ny", "metadata: [ ]", "SDK Version: x\ny"},
  };
  for (const Case& c : cases) {
    kelm::rpc::Metadata md;
    md.Append("content-type", "application/grpc");
    md.Append("Version-Other", "not logged");
    for (const auto& v : c.versions) md.Append("version", v);
    kelm::rpc::CallContext ctx(&md, std::nullopt);
    HealthCheckRequest in;
    in.set_version(c.sdk);
    server s;
    std::optional<kelm::StatusOr<std::unique_ptr<HealthCheckResponse>>> result;
    const std::string err = CaptureStderr([&] { result.emplace(s.Check(ctx, in)); });

    ASSERT_TRUE(result->ok());
    EXPECT_TRUE((**result)->status());
    EXPECT_EQ((**result)->message(), "ok");
    // Only the first newline separates the entries, as the second may contain one itself. For
    // "metadata: [a b]", 15 bytes, nl is 35: the first text is bytes 20 to 34 and the second
    // starts at 56, past its own stamp.
    const std::size_t nl = err.find('\n');
    ASSERT_NE(nl, std::string::npos);
    // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
    EXPECT_EQ(err.substr(20, nl - 20), c.first);
    EXPECT_EQ(err.substr(nl + 1 + 20), c.second + "\n");
    ASSERT_EQ(ctx.trailer().Get("trailer-key").size(), 1u);
    EXPECT_EQ(ctx.trailer().Get("trailer-key")[0], "val");
  }
}

TEST(ServerCheck, TrailerRefusedOnAClosedStreamStillAnswers) {
  kelm::rpc::Metadata md;
  kelm::rpc::CallContext ctx(&md, std::nullopt);
  ctx.MarkClosed();
  server s;
  HealthCheckRequest in;
  std::optional<kelm::StatusOr<std::unique_ptr<HealthCheckResponse>>> result;
  const std::string err = CaptureStderr([&] { result.emplace(s.Check(ctx, in)); });
  ASSERT_TRUE(result->ok());
  // A refused trailer costs neither log line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
  EXPECT_TRUE(ctx.trailer().empty());
}

}  // namespace
}  // namespace core
