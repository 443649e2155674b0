/*
 * Follows real descriptors through moves, assignment, reset and release, and asks the kernel
 * whether each number is still open, which the owner's own state cannot show.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace kelm {
namespace {

// F_GETFD only reads the descriptor flags, so probing changes nothing; on a closed number it
// fails. The answer holds only while no other open has reused the number.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A fresh descriptor on /dev/null.
int Open() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(FdTest, ClosesExactlyOnceWhoeverEndsUpOwningIt) {
  const int a = Open();
  ASSERT_GE(a, 0);
  {
    Fd first(a);
    Fd second(std::move(first));  // NOLINT(bugprone-use-after-move): checked below
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(second.get(), a);
    {
      Fd third;
      third = std::move(second);
      EXPECT_TRUE(IsOpen(a));
    }
    EXPECT_FALSE(IsOpen(a)) << "the last owner closes it";
  }

  const int b = Open();
  const int c = Open();
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  Fd held(b);
  Fd other(c);
  // The assignment runs reset(other.release()), so b is closed here and c keeps a single owner.
  held = std::move(other);
  EXPECT_FALSE(IsOpen(b)) << "assigning over a descriptor closes it";
  EXPECT_EQ(held.get(), c);
  // reset skips close(2) when both numbers are equal; otherwise held would go on holding a closed
  // c.
  held.reset(held.get());
  EXPECT_TRUE(IsOpen(c)) << "resetting to the same descriptor keeps it";

  const int released = held.release();
  EXPECT_FALSE(held.valid());
  held.reset();
  EXPECT_TRUE(IsOpen(released)) << "a released descriptor is the caller's";
  ::close(released);
}

}  // namespace
}  // namespace kelm
