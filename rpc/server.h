// rpc -- a small gRPC server: unary calls over HTTP/2 on plain TCP.
//
// Offers: service registration from a constant descriptor, Serve() on a
// listener (the calling thread runs the accept loop; one event loop per core
// owns the connections handed to it), call admission, deadlines, trailing
// metadata and statuses. Leaves to others: the services themselves, the
// listener (net) and the program's own log.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/status.h"
#include "net/listener.h"
#include "rpc/http2/session.h"
#include "rpc/server_options.h"
#include "rpc/service.h"

namespace kelm::rpc {

class Server : public ServiceRegistrar, private http2::CallHandler {
 public:
  explicit Server(ServerOptions options = {});
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Refusals (after Serve, or a service registered twice) end the process
  // with one FATAL line of the diagnostic log.
  void RegisterService(const ServiceDesc& desc, void* impl) override;

  // Blocks until serving fails, or Stop() is called (then OK).
  Status Serve(net::Listener listener);

  // Ends Serve(): the accept loop returns and every connection is cut off.
  void Stop();

 private:
  struct Registered {
    const ServiceDesc* desc;
    void* impl;
  };
  struct Worker {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
  };

  const Registered* FindService(std::string_view name) const;
  void HandOff(int fd);
  // Hands the allocator's free memory back to the system a moment after a
  // connection that held much has gone (several going at once: one trim).
  // The trim walks the whole heap, so it runs on a thread of its own.
  void ScheduleTrim();
  void RunTrimmer();

  bool HasService(std::string_view service) const override;
  bool HasMethod(std::string_view service, std::string_view method) const override;
  Status Invoke(const http2::Admitted& call, CallContext& ctx, std::string_view request,
                std::string* response) override;

  const ServerOptions options_;
  std::mutex mu_;  // registration vs. the start of serving
  bool serving_ = false;
  // Written only before serving starts, so calls read it without a lock.
  std::vector<Registered> services_;

  http2::MemoryBudget memory_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::thread trimmer_;
  std::mutex trim_mu_;
  std::condition_variable trim_cv_;
  bool trim_wanted_ = false;    // guarded by trim_mu_
  bool trim_stopping_ = false;  // guarded by trim_mu_
  std::size_t next_worker_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<int> listen_fd_{-1};
};

}  // namespace kelm::rpc
