#include "rpc/server.h"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "net/accept_loop.h"
#include "net/socket_options.h"
#include "rpc/codec.h"
#include "rpc/diag_log.h"
#include "rpc/dispatcher.h"
#include "rpc/heap_trimmer.h"
#include "rpc/server_connection.h"

namespace kelm::rpc {
namespace {

// One loop per CPU the process may run on: under taskset or a container's
// cpuset that is fewer than the machine's, and loops past it only contend.
unsigned WorkerCount(const ServerOptions& options) {
  if (options.worker_threads != 0) return options.worker_threads;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

// A loop's reactor (its epoll, eventfd and timerfd) comes into being with
// the first socket or timer made on it, with the services the connections
// use. Made before anything is accepted, so that no loop takes a descriptor
// later: every call a connection makes on its socket and timer then reports
// failure as an error code, where the reactor's creation would throw out of
// the loop.
void MakeReactor(asio::io_context& io) {
  asio::ip::tcp::socket socket(io);
  asio::steady_timer timer(io);
}

}  // namespace

struct Server::Impl {
  struct Worker {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
    http2::LoopMemory* memory = nullptr;  // the budget's figures for this loop
  };

  explicit Impl(ServerOptions o)
      : options(std::move(o)), dispatcher(options), memory(options.server_memory_budget_bytes) {}

  void HandOff(int fd);

  const ServerOptions options;
  Dispatcher dispatcher;
  std::mutex mu;  // registration vs. the start of serving
  bool serving = false;

  http2::MemoryBudget memory;
  HeapTrimmer trimmer{memory};
  std::vector<std::unique_ptr<Worker>> workers;
  std::size_t next_worker = 0;
  std::atomic<bool> stopped{false};
  std::atomic<int> listen_fd{-1};
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  SilenceMessageRuntimeLog();
}

Server::~Server() {
  Stop();
  for (auto& w : impl_->workers) {
    w->guard.reset();
    w->io.stop();
    if (w->thread.joinable()) w->thread.join();
  }
  // The connections left in the loops go now, while what they call when
  // they free memory (the trimmer, other loops) is still there.
  impl_->memory.Detach();
  impl_->workers.clear();
  impl_->trimmer.Stop();
}

void Server::RegisterService(const ServiceDesc& desc, void* impl) {
  std::lock_guard lock(impl_->mu);
  if (impl_->serving) {
    Diag().Fatal("core",
                 "grpc: Server.RegisterService after Server.Serve for " + Quote(desc.service_name));
  }
  impl_->dispatcher.RegisterService(desc, impl);
}

void Server::Impl::HandOff(int fd) {
  Worker& w = *workers[next_worker];
  next_worker = (next_worker + 1) % workers.size();
  asio::post(w.io, [this, &w, fd] {
    net::ConfigureAcceptedSocket(fd);
    std::make_shared<ServerConnection>(w.io, fd, options, dispatcher, memory)->Start();
  });
}

Status Server::Serve(net::Listener listener) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    // One listener per server: its loops and threads are set up once.
    if (s.serving) return UnknownError("grpc: Server.Serve called while serving already");
    s.serving = true;
  }
  s.listen_fd = listener.fd();
  if (s.stopped) return Status::Ok();
  try {
    for (unsigned i = 0, n = WorkerCount(s.options); i < n; ++i) {
      s.workers.push_back(std::make_unique<Impl::Worker>());
      s.workers.back()->memory = &s.memory.AddLoop();
      MakeReactor(s.workers.back()->io);
    }
    s.trimmer.Start();
    // No catch around run(): short of memory, nothing a connection does
    // throws once its loop has its reactor, so an exception there is a fault
    // and ends the process.
    for (auto& w : s.workers) {
      w->thread = std::thread([&s, w = w.get()] {
        s.memory.BindThisThread(*w->memory);
        w->io.run();
      });
    }
  } catch (const std::system_error& e) {
    // Out of descriptors or threads; the loops made so far go with the server.
    s.listen_fd = -1;
    return UnknownError(std::string("event loop: ") + e.what());
  }
  if (Diag().Enabled(Severity::kInfo)) {
    Diag().Log(Severity::kInfo, "core", "Server: serving at " + listener.Addr());
  }
  const int fd = listener.fd();
  net::AcceptLoopHooks hooks;
  hooks.accept = [fd] { return net::AcceptOn(fd); };
  hooks.handoff = [&s](int conn) { s.HandOff(conn); };
  hooks.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  hooks.stopped = [&s] { return s.stopped.load(); };
  Status status = net::RunAcceptLoop(listener.Addr(), hooks);
  s.listen_fd = -1;
  return status;
}

void Server::Stop() {
  if (impl_->stopped.exchange(true)) return;
  // Wakes a blocked accept(); the loop then sees the stop.
  if (const int fd = impl_->listen_fd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace kelm::rpc
