// The core.Core binding: the default base, the handler's steps, and the
// registrations the server refuses by ending the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/listener.h"
#include "rpc/call_context.h"
#include "rpc/server.h"
#include "services/proto/core_grpc.pb.h"
#include "test/support/h2_client.h"

namespace core {
namespace {

using kelm::Code;
using kelm::Status;
using kelm::rpc::CallContext;
using kelm::rpc::Message;
using kelm::rpc::Response;
using kelm::rpc::UnaryInvoker;
using kelm::rpc::UnaryServerInfo;
using kelm::rpc::UnaryServerInterceptor;

// Records the requests Check sees; answers with their version, or `fail`.
class Recorder : public UnimplementedCoreServer {
 public:
  kelm::StatusOr<std::unique_ptr<HealthCheckResponse>> Check(
      CallContext&, const HealthCheckRequest& request) override {
    // The version is recorded before `fail` is looked at, so a call answered with an error still
    // shows up in `seen`.
    seen.push_back(request.version());
    if (fail) return *fail;
    auto response = std::make_unique<HealthCheckResponse>();
    response->set_status(true);
    response->set_message("checked " + request.version());
    return response;
  }

  std::vector<std::string> seen;
  // Empty means a normal answer; once set, the status is returned for each call.
  std::optional<Status> fail;
};

// The parameter type makes a pointer to an implementation convert to CoreServer* before its type
// is erased. A void* may only be cast back to the type it came from, and a derived object need not
// share its base's address.
void* Srv(CoreServer* impl) { return static_cast<void*>(impl); }

// A decoder that fills the request's version, as the server's would from bytes.
kelm::rpc::Decoder DecodeVersion(std::string version) {
  // The decoder owns its copy of the version. The static_cast is unchecked, so the handler must
  // pass a HealthCheckRequest.
  return [version = std::move(version)](Message* request) {
    static_cast<HealthCheckRequest*>(request)->set_version(version);
    return Status::Ok();
  };
}

std::string ResponseMessage(const Response& r) {
  // The status is tested before the pointer is read, and a null message counts as no answer. The
  // markers in angle brackets make a failed comparison show what came back.
  if (!r.ok() || *r == nullptr) return "<none>";
  const auto* typed = dynamic_cast<const HealthCheckResponse*>(r->get());
  return typed == nullptr ? "<not a HealthCheckResponse>" : typed->message();
}

TEST(CoreGrpcTest, DefaultBaseAnswersUnimplementedDirectlyAndThroughTheHandler) {
  UnimplementedCoreServer base;
  CallContext ctx;
  const auto direct = base.Check(ctx, HealthCheckRequest());
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.status(), Status(Code::kUnimplemented, "method Check not implemented"));

  // The decoder succeeds and there is no interceptor, so the handler goes on to the base's Check
  // and must hand back the same status as the direct call.
  const Response handled = Core_Check_Handler(Srv(&base), ctx, DecodeVersion("v1"), nullptr);
  ASSERT_FALSE(handled.ok());
  EXPECT_EQ(handled.status(), Status(Code::kUnimplemented, "method Check not implemented"));
}

TEST(CoreGrpcTest, RegistrationHandsTheDescriptorAndImplementationToTheRegistrar) {
  struct Registrar : kelm::rpc::ServiceRegistrar {
    virtual ~Registrar() = default;
    void RegisterService(const kelm::rpc::ServiceDesc& desc, void* impl) override {
      // Keeps the descriptor's address rather than a copy, so the test can compare identity.
      calls.emplace_back(&desc, impl);
    }
    std::vector<std::pair<const kelm::rpc::ServiceDesc*, void*>> calls;
  } registrar;
  Recorder impl;
  RegisterCoreServer(&registrar, &impl);
  ASSERT_EQ(registrar.calls.size(), 1u);
  EXPECT_EQ(registrar.calls[0].first, &Core_ServiceDesc);
  // The registrar must receive the address of the CoreServer base, the same form the handler tests
  // pass in.
  EXPECT_EQ(registrar.calls[0].second, Srv(&impl));
}

TEST(CoreGrpcTest, WithoutInterceptorCheckGetsTheDecodedRequestAndItsResultPassesThrough) {
  const struct {
    std::optional<Status> check_fails;
  } cases[] = {{std::nullopt}, {Status(Code::kDeadlineExceeded, "context deadline exceeded")}};
  for (const auto& c : cases) {
    Recorder impl;
    impl.fail = c.check_fails;
    CallContext ctx;
    const Response r = Core_Check_Handler(Srv(&impl), ctx, DecodeVersion("v1.2"), nullptr);
    // Holds for both cases: a Check that fails has still been called once, with the decoded
    // version.
    EXPECT_THAT(impl.seen, testing::ElementsAre("v1.2"));
    if (c.check_fails) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status(), *c.check_fails);
    } else {
      EXPECT_EQ(ResponseMessage(r), "checked v1.2");
    }
  }
}

TEST(CoreGrpcTest, FailingDecoderIsReturnedUnchangedAndNothingElseRuns) {
  Status failure(Code::kInternal, "grpc: error unmarshalling request: boom");
  const kelm::rpc::Decoder failing = [failure](Message*) { return failure; };
  bool intercepted = false;
  // It would forward the call if it ran, so a handler that ignored the decoder's error would leave
  // a mark in both `intercepted` and `seen`.
  const UnaryServerInterceptor interceptor =
      [&](CallContext& c, const Message& req, const UnaryServerInfo&, const UnaryInvoker& invoke) {
        intercepted = true;
        return invoke(c, req);
      };
  // Runs once without and once with the interceptor. The cast gives the braced list one element
  // type; a bare nullptr beside &interceptor would not deduce.
  for (const UnaryServerInterceptor* with :
       {static_cast<const UnaryServerInterceptor*>(nullptr), &interceptor}) {
    Recorder impl;
    CallContext ctx;
    const Response r = Core_Check_Handler(Srv(&impl), ctx, failing, with);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status(), failure);
    EXPECT_TRUE(impl.seen.empty());
    EXPECT_FALSE(intercepted);
  }
}

TEST(CoreGrpcTest, InterceptorSeesTheCallAndItsContinuationReachesCheck) {
  Recorder impl;
  CallContext ctx;
  std::string intercepted_version;
  UnaryServerInfo intercepted_info{nullptr, ""};
  std::string other_answer;
  const UnaryServerInterceptor interceptor = [&](CallContext& c, const Message& req,
                                                 const UnaryServerInfo& info,
                                                 const UnaryInvoker& invoke) {
    // The pointer form of dynamic_cast gives null on a wrong type, which the next line turns into
    // a readable marker.
    const auto* typed = dynamic_cast<const HealthCheckRequest*>(&req);
    intercepted_version = typed == nullptr ? "<not a HealthCheckRequest>" : typed->version();
    intercepted_info = info;
    // The continuation takes whatever request it is given.
    HealthCheckRequest other;
    other.set_version("replaced");
    // This answer is set aside and the one for the original request is returned. So `seen` must
    // hold "replaced" and then "v9", while the handler's own result is "checked v9".
    other_answer = ResponseMessage(invoke(c, other));
    return invoke(c, req);
  };

  const Response r = Core_Check_Handler(Srv(&impl), ctx, DecodeVersion("v9"), &interceptor);
  EXPECT_EQ(intercepted_version, "v9");
  EXPECT_EQ(intercepted_info.server, Srv(&impl));
  EXPECT_EQ(intercepted_info.full_method, "/core.Core/Check");
  EXPECT_EQ(other_answer, "checked replaced");
  EXPECT_THAT(impl.seen, testing::ElementsAre("replaced", "v9"));
  EXPECT_EQ(ResponseMessage(r), "checked v9");
}

TEST(CoreGrpcTest, InterceptorsAnswerIsTheCallsAnswer) {
  Recorder impl;
  CallContext ctx;
  const Status refusal(Code::kUnimplemented, "refused by the interceptor");
  // It never invokes its continuation, so Check must not run and the refusal is the whole answer.
  const UnaryServerInterceptor interceptor = [&](CallContext&, const Message&,
                                                 const UnaryServerInfo&,
                                                 const UnaryInvoker&) { return Response(refusal); };
  const Response r = Core_Check_Handler(Srv(&impl), ctx, DecodeVersion("v1"), &interceptor);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status(), refusal);
  EXPECT_TRUE(impl.seen.empty());
}

// --- Refused registrations end the process. Each runs in a fresh copy of
// this binary, so the diagnostic log reads the environment the statement sets.

const char kDateTime[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// `text_regex` is spliced in as a regular expression, so literal dots and brackets must come
// already escaped. MatchesRegex has to match all of stderr, so this allows exactly one line.
std::string FatalLine(const std::string& text_regex) {
  return std::string(kDateTime) + "FATAL: \\[core\\] " + text_regex + "\n";
}

const char kDuplicate[] =
    "grpc: Server\\.RegisterService found duplicate service registration for \"core\\.Core\"";

// Runs in the death test's child. A null argument leaves that variable as inherited; others are
// set before the server exists. The first registration has to pass, and the second, with the same
// service name but another implementation, has to end the process.
void RegisterTwice(const char* severity, const char* format) {
  if (severity != nullptr) setenv("RPC_LOG_SEVERITY", severity, 1);
  if (format != nullptr) setenv("RPC_LOG_FORMAT", format, 1);
  kelm::rpc::Server s;
  Recorder first, second;
  RegisterCoreServer(&s, &first);
  RegisterCoreServer(&s, &second);
}

TEST(CoreGrpcDeathTest, SecondRegistrationEndsTheProcessWithOneFatalLine) {
  // googletest restores its flags after each test, so each death test sets the style itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A FATAL line passes the INFO and error thresholds as it does the default, and "Json" turns the
  // same message into one JSON object with its inner quotes escaped.
  const struct {
    const char* severity;  // null: unset
    const char* format;
    std::string stderr_regex;
  } cases[] = {
      {nullptr, nullptr, FatalLine(kDuplicate)},
      {"INFO", nullptr, FatalLine(kDuplicate)},
      {"error", "text", FatalLine(kDuplicate)},
      {nullptr, "Json",
       R"(\{"message":"\[core\] grpc: Server\.RegisterService found duplicate service )"
       R"(registration for \\"core\.Core\\"","severity":"FATAL"\})"
       "\n"},
      // Thresholds that drop everything, FATAL included; the exit stays.
      {"none", nullptr, ""},
      {"FATAL", nullptr, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(RegisterTwice(c.severity, c.format), testing::ExitedWithCode(1),
                testing::MatchesRegex(c.stderr_regex))
        << (c.severity ? c.severity : "<unset>") << " " << (c.format ? c.format : "<unset>");
  }
}

// Serves on a thread, waits until the server has taken a connection (it
// speaks first), then registers.
void RegisterWhileServing() {
  auto listener = kelm::net::Listen("tcp", ":0");
  // Codes 3 and 4 keep a failed setup apart from the 1 the death test expects, so it cannot pass
  // for a refused registration.
  if (!listener.ok()) std::_Exit(3);
  const std::string addr = listener->Addr();
  // Takes what follows the last colon, so "[::]:50051" gives 50051 despite the colons in the host.
  const auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  kelm::rpc::Server s;
  // The address had to be read earlier, because this thread moves the listener away.
  std::thread serving([&] { (void)s.Serve(std::move(*listener)); });
  kelm::test::H2Client client;
  // Connect can succeed from the listen backlog before anything is accepted; only a frame from the
  // server proves that Serve is running.
  if (!client.Connect(port) || !client.ReadFrame(std::chrono::seconds(5))) std::_Exit(4);
  Recorder impl;
  RegisterCoreServer(&s, &impl);
  s.Stop();  // not reached when the registration is refused
  serving.join();
}

TEST(CoreGrpcTest, ASecondServeFailsAndTheFirstGoesOn) {
  auto first = kelm::net::Listen("tcp", ":0");
  auto second = kelm::net::Listen("tcp", ":0");
  ASSERT_TRUE(first.ok() && second.ok());
  const std::string addr = first->Addr();
  const auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  kelm::rpc::Server s;
  kelm::Status served;
  std::thread serving([&] { served = s.Serve(std::move(*first)); });
  kelm::test::H2Client client;
  ASSERT_TRUE(client.Connect(port) && client.ReadFrame(std::chrono::seconds(5)));
  // The frame read above shows that the first Serve is already running, so this call is certain to
  // be the second.
  EXPECT_FALSE(s.Serve(std::move(*second)).ok());
  // A new connection is needed: the first client's could live on even if the server had stopped
  // accepting.
  kelm::test::H2Client again;
  EXPECT_TRUE(again.Connect(port) && again.ReadFrame(std::chrono::seconds(5)))
      << "the first Serve stopped serving";
  s.Stop();
  // The join orders the thread's write to `served` before the read below.
  serving.join();
  EXPECT_TRUE(served.ok()) << served.message();
}

TEST(CoreGrpcDeathTest, RegistrationAfterServeBeganEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RegisterWhileServing(), testing::ExitedWithCode(1),
              testing::MatchesRegex(FatalLine(
                  "grpc: Server\\.RegisterService after Server\\.Serve for \"core\\.Core\"")));
}

}  // namespace
}  // namespace core
