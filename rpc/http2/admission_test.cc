/*
 * Runs the shared table of admission cases against a registry that knows one method. Each row goes
 * through Admit on a new call and through AdmitInto on one call kept for the whole loop, and both
 * outcomes are held to the row's expectation. A second test looks at what a refusal leaves in a
 * call that was admitted before.
 */
#include "rpc/http2/admission.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "rpc/http2/admission_cases.h"

namespace kelm::rpc::http2 {
namespace {

class OneMethod : public MethodRegistry {
 public:
  // An unknown service gives two null pointers, a known service with an unknown method just the
  // second, which is how admission can tell the two refusals apart.
  ResolvedMethod Resolve(std::string_view service, std::string_view method) const override {
    if (service != cases::kService) return {};
    return {&service_tag_, method == cases::kMethod ? &method_tag_ : nullptr};
  }
  // Their addresses are the result, not their values: they are two distinct objects, so a swapped
  // service and method would show.
  const char service_tag_ = 0, method_tag_ = 0;
};

// Each row on a fresh call, and all of them on one reused call: what an
// earlier call left in it changes nothing.
TEST(AdmitTest, CasesInRowOrder) {
  const OneMethod registry;
  Admitted reused;
  for (const cases::AdmissionCase& c : cases::kAdmissionCases) {
    SCOPED_TRACE(c.name);
    const auto fresh = Admit(RequestHead{cases::Fields(c.req)}, registry);
    const auto again = AdmitInto(RequestHead{cases::Fields(c.req)}, registry, reused);
    if (const auto* want = std::get_if<cases::Refusal>(&c.want)) {
      const auto* refused = std::get_if<Refused>(&fresh);
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(refused->http_status, want->http_status);
      EXPECT_EQ(refused->code, want->code);
      EXPECT_EQ(refused->message, want->message);
      EXPECT_EQ(refused->content_type, want->content_type);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->message, want->message);
      EXPECT_EQ(again->content_type, want->content_type);
      // A caller gives the content type back, as the session does.
      reused.content_type = again->content_type;
      continue;
    }
    const auto& want = std::get<cases::Admission>(c.want);
    const auto* admitted = std::get_if<Admitted>(&fresh);
    ASSERT_NE(admitted, nullptr) << std::get<Refused>(fresh).message;
    EXPECT_EQ(admitted->service(), cases::kService);
    EXPECT_EQ(admitted->method(), cases::kMethod);
    EXPECT_EQ(admitted->resolved.service, &registry.service_tag_);
    EXPECT_EQ(admitted->resolved.method, &registry.method_tag_);
    EXPECT_EQ(admitted->content_type, want.content_type);
    EXPECT_EQ(admitted->timeout, want.timeout);
    if (want.metadata) {
      EXPECT_EQ(cases::EntriesOf(admitted->metadata), *want.metadata);
    }
    ASSERT_FALSE(again.has_value()) << again->message;
    EXPECT_EQ(reused.service(), cases::kService);
    EXPECT_EQ(reused.method(), cases::kMethod);
    EXPECT_EQ(reused.content_type, want.content_type);
    EXPECT_EQ(reused.timeout, want.timeout);
    // Compares the reused call with the fresh one, so metadata left over from an earlier row shows
    // even where the row lists none.
    EXPECT_EQ(cases::EntriesOf(reused.metadata), cases::EntriesOf(admitted->metadata));
  }
}

// A refused call names no method, whatever the call before it named.
TEST(AdmitTest, RefusedCallNamesNoMethod) {
  const OneMethod registry;
  Admitted call;
  // An admitted call comes first to fill the path and the pointers, so that the checks below can
  // fail if the refusal leaves them behind.
  ASSERT_FALSE(AdmitInto(RequestHead{cases::Fields({})}, registry, call).has_value());
  ASSERT_TRUE(AdmitInto(RequestHead{cases::Fields({.path = "/test.Echo/Nope"})}, registry, call));
  EXPECT_EQ(call.path, "");
  EXPECT_EQ(call.service(), "");
  EXPECT_EQ(call.method(), "");
  EXPECT_EQ(call.resolved.service, nullptr);
  EXPECT_EQ(call.resolved.method, nullptr);
}

}  // namespace
}  // namespace kelm::rpc::http2
