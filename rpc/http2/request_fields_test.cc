#include "rpc/http2/request_fields.h"

#include <gtest/gtest.h>

#include "rpc/http2/request_field_cases.h"

namespace kelm::rpc::http2 {
namespace {

// Field by field, as the session checks them: each field before the one under
// test is well-formed, and that one decides.
TEST(WellFormedRequestFieldTest, FollowsTheHttp2FieldRules) {
  for (const cases::FieldCase& c : cases::kFieldCases) {
    SCOPED_TRACE(c.name);
    const cases::FieldRequest request = cases::Place(c);
    RequestHead so_far;
    for (std::size_t i = 0; i < request.fields.size(); ++i) {
      const HeaderField& f = request.fields[i];
      const bool ok = IsWellFormedRequestField(so_far, f.name, f.value);
      if (i == request.tested) {
        EXPECT_EQ(ok, c.ok) << "field " << i;
        if (!c.ok) break;
      } else {
        EXPECT_TRUE(ok) << "field " << i << " " << f.name;
      }
      so_far.fields.push_back(f);
    }
  }
}

}  // namespace
}  // namespace kelm::rpc::http2
