#include "rpc/server.h"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>

#include "base/quote.h"
#include "net/accept_loop.h"
#include "net/socket_options.h"
#include "rpc/codec.h"
#include "rpc/diag_log.h"
#include "rpc/http2/connection.h"
#include "rpc/http2/message_framer.h"

namespace kelm::rpc {
namespace {

constexpr std::size_t kMessagePrefixSize = http2::MessageFramer::kPrefixSize;
// Large request bodies are allocated whole at this size (MessageFramer).
constexpr int kMmapThreshold = static_cast<int>(http2::MessageFramer::kReserveWholeFrom);
// Long enough that the frees of a closing attack come first.
constexpr auto kTrimDelay = std::chrono::milliseconds(200);

unsigned WorkerCount(const ServerOptions& options) {
  if (options.worker_threads != 0) return options.worker_threads;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

}  // namespace

Server::Server(ServerOptions options)
    : options_(std::move(options)), memory_(options_.server_memory_budget_bytes) {
  SilenceMessageRuntimeLog();
  // A fixed threshold: glibc would otherwise raise it to the size of each
  // large block freed, and a peer's megabytes of messages would then stay in
  // the heap after their calls. Large blocks are rare on the hot path.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  memory_.set_on_large_release([this] { ScheduleTrim(); });
}

Server::~Server() {
  Stop();
  for (auto& w : workers_) {
    w->guard.reset();
    w->io.stop();
    if (w->thread.joinable()) w->thread.join();
  }
  {
    std::lock_guard lock(trim_mu_);
    trim_stopping_ = true;
  }
  trim_cv_.notify_one();
  if (trimmer_.joinable()) trimmer_.join();
}

void Server::ScheduleTrim() {
  {
    std::lock_guard lock(trim_mu_);
    trim_wanted_ = true;
  }
  trim_cv_.notify_one();
}

void Server::RunTrimmer() {
  std::unique_lock lock(trim_mu_);
  for (;;) {
    trim_cv_.wait(lock, [this] { return trim_wanted_ || trim_stopping_; });
    if (trim_stopping_) return;
    // Let the rest of a closing attack be freed first.
    trim_cv_.wait_for(lock, kTrimDelay, [this] { return trim_stopping_; });
    if (trim_stopping_) return;
    trim_wanted_ = false;
    lock.unlock();
    malloc_trim(0);
    lock.lock();
  }
}

void Server::RegisterService(const ServiceDesc& desc, void* impl) {
  // The implementation's type is checked by the compiler: the binding's
  // registration function takes only implementations of its interface.
  std::lock_guard lock(mu_);
  if (serving_) {
    Diag().Fatal("core",
                 "grpc: Server.RegisterService after Server.Serve for " + Quote(desc.service_name));
  }
  if (FindService(desc.service_name) != nullptr) {
    Diag().Fatal("core", "grpc: Server.RegisterService found duplicate service registration for " +
                             Quote(desc.service_name));
  }
  services_.push_back(Registered{&desc, impl});
}

const Server::Registered* Server::FindService(std::string_view name) const {
  for (const auto& r : services_) {
    if (r.desc->service_name == name) return &r;
  }
  return nullptr;
}

bool Server::HasService(std::string_view service) const { return FindService(service) != nullptr; }

bool Server::HasMethod(std::string_view service, std::string_view method) const {
  const Registered* r = FindService(service);
  if (r == nullptr) return false;
  for (const auto& m : r->desc->methods) {
    if (m.method_name == method) return true;
  }
  return false;
}

Status Server::Invoke(const http2::Admitted& call, CallContext& ctx, std::string_view request,
                      std::string* response) {
  const Registered* r = FindService(call.service);
  const MethodDesc* method = nullptr;
  if (r != nullptr) {
    for (const auto& m : r->desc->methods) {
      if (m.method_name == call.method) method = &m;
    }
  }
  if (method == nullptr) {  // admission has checked both; keep the answer sane anyway
    return Status(Code::kUnimplemented,
                  "unknown method " + call.method + " for service " + call.service);
  }
  const Decoder decode = [request](Message* msg) -> Status {
    Status s = Unmarshal(request, msg);
    if (s.ok()) return s;
    return Status(Code::kInternal, "grpc: error unmarshalling request: " + s.message());
  };
  const UnaryServerInterceptor* interceptor =
      options_.unary_interceptor ? &options_.unary_interceptor : nullptr;
  Response result = method->handler(r->impl, ctx, decode, interceptor);
  if (!result.ok()) return result.status();
  if (*result == nullptr) {
    return Status(Code::kInternal, "grpc: error while marshaling: no response message");
  }

  response->assign(kMessagePrefixSize, '\0');
  if (Status s = MarshalAppend(**result, response); !s.ok()) {
    Diag().Log(Severity::kError, "core", "grpc: server failed to encode response: " + s.message());
    return Status(Code::kInternal, "grpc: error while marshaling: " + s.message());
  }
  const std::size_t size = response->size() - kMessagePrefixSize;
  if (size > options_.max_send_message_bytes) {
    return Status(Code::kResourceExhausted,
                  "grpc: trying to send message larger than max (" + std::to_string(size) +
                      " vs. " + std::to_string(options_.max_send_message_bytes) + ")");
  }
  http2::MessageFramer::WritePrefix(static_cast<uint32_t>(size), response->data());
  return Status::Ok();
}

void Server::HandOff(int fd) {
  Worker& w = *workers_[next_worker_];
  next_worker_ = (next_worker_ + 1) % workers_.size();
  asio::post(w.io, [this, &w, fd] {
    net::ConfigureAcceptedSocket(fd);
    http2::CallHandler& handler = *this;
    std::make_shared<http2::Connection>(w.io, fd, options_, handler, memory_)->Start();
  });
}

Status Server::Serve(net::Listener listener) {
  {
    std::lock_guard lock(mu_);
    serving_ = true;
  }
  listen_fd_ = listener.fd();
  if (stopped_) return Status::Ok();
  for (unsigned i = 0, n = WorkerCount(options_); i < n; ++i) {
    workers_.push_back(std::make_unique<Worker>());
  }
  trimmer_ = std::thread([this] { RunTrimmer(); });
  for (auto& w : workers_) w->thread = std::thread([io = &w->io] { io->run(); });
  if (Diag().Enabled(Severity::kInfo)) {
    Diag().Log(Severity::kInfo, "core", "Server: serving at " + listener.Addr());
  }
  const int fd = listener.fd();
  net::AcceptLoopHooks hooks;
  hooks.accept = [fd] { return net::AcceptOn(fd); };
  hooks.handoff = [this](int conn) { HandOff(conn); };
  hooks.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  hooks.stopped = [this] { return stopped_.load(); };
  Status status = net::RunAcceptLoop(listener.Addr(), hooks);
  listen_fd_ = -1;
  return status;
}

void Server::Stop() {
  if (stopped_.exchange(true)) return;
  // Wakes a blocked accept(); the loop then sees the stop.
  if (const int fd = listen_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace kelm::rpc
