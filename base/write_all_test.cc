#include "base/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace kelm {
namespace {

std::atomic<int> interrupts{0};
void CountInterrupt(int /*sig*/) { ++interrupts; }

// Sets a signal's handler for the life of the object.
class ScopedHandler {
 public:
  ScopedHandler(int sig, void (*handler)(int)) : sig_(sig) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked write(2) returns early
    sigaction(sig_, &sa, &old_);
  }
  ~ScopedHandler() { sigaction(sig_, &old_, nullptr); }
  ScopedHandler(const ScopedHandler&) = delete;
  ScopedHandler& operator=(const ScopedHandler&) = delete;

 private:
  int sig_;
  struct sigaction old_ {};
};

// A writer blocked on a full pipe and interrupted again and again gets short
// writes (some bytes taken) and EINTR (none taken); every byte still arrives,
// once and in order.
TEST(WriteAllTest, EveryByteArrivesThroughShortWritesAndInterrupts) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const ScopedHandler handler(SIGUSR1, &CountInterrupt);
  interrupts = 0;

  std::string data(64 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);

  const pthread_t writer = ::pthread_self();
  std::string got;
  std::thread reader([&] {
    char buf[1024];
    for (;;) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(WriteAll(fds[1], data));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  EXPECT_GT(interrupts.load(), 0);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "bytes lost, repeated or reordered";
}

TEST(WriteAllTest, FailsWhenNobodyReads) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  const ScopedHandler ignore(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(WriteAll(fds[1], "lost"));
  ::close(fds[1]);
}

}  // namespace
}  // namespace kelm
