// cgroup_exec <cgroup.procs> <program> [args...]: joins the cgroup, then
// becomes the program, so the program's every allocation is charged there
// and its PID is the one the caller started.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <cgroup.procs> <program> [args...]\n", argv[0]);
    return 2;
  }
  const int fd = open(argv[1], O_WRONLY | O_CLOEXEC);
  const std::string pid = std::to_string(getpid());
  if (fd < 0 || write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
    std::fprintf(stderr, "cgroup_exec: %s: %s\n", argv[1], std::strerror(errno));
    return 126;
  }
  close(fd);
  execv(argv[2], argv + 2);
  std::fprintf(stderr, "cgroup_exec: %s: %s\n", argv[2], std::strerror(errno));
  return 127;
}
