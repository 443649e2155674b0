/*
 * Checks CodeName's spelling of selected codes and its fallback for numbers outside the table.
 */
#include "base/status.h"

#include <gtest/gtest.h>

namespace kelm {
namespace {

TEST(StatusTest, NamesCodesAsGrpcDoes) {
  EXPECT_EQ(CodeName(Code::kOk), "OK");
  EXPECT_EQ(CodeName(Code::kCancelled), "Canceled");
  EXPECT_EQ(CodeName(Code::kDeadlineExceeded), "DeadlineExceeded");
  EXPECT_EQ(CodeName(Code::kUnimplemented), "Unimplemented");
  EXPECT_EQ(CodeName(Code::kUnauthenticated), "Unauthenticated");
  // The table covers 0 to 16, so 17 is the first number past its end, and -1 tries the lower
  // bound.
  EXPECT_EQ(CodeName(static_cast<Code>(17)), "Code(17)");
  EXPECT_EQ(CodeName(static_cast<Code>(-1)), "Code(-1)");
}

}  // namespace
}  // namespace kelm
