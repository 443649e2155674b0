// core_peer: the health-check service as a user of Debian's gRPC C++ library
// would write it, with the callback API and the library's defaults. It is the
// comparison point of the benchmark, so it does what core does per call: two
// log lines (each one write(2) under a lock), the trailer, the answer.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>

#include "kelm/proto/core.grpc.pb.h"

namespace {

// One entry: "YYYY/MM/DD HH:MM:SS " + message + "\n", written whole.
class Logger {
 public:
  void Print(const std::string& message) {
    std::string line;
    line.reserve(message.size() + 21);
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local;
    localtime_r(&now, &local);
    size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    line.append(stamp, n);
    line += message;
    if (line.empty() || line.back() != '\n') line += '\n';
    std::lock_guard<std::mutex> lock(mu_);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t w = ::write(STDERR_FILENO, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;  // stderr closed or full: the call goes on
      p += w;
      left -= static_cast<size_t>(w);
    }
  }

 private:
  std::mutex mu_;
};

Logger& Log() {
  static Logger* logger = new Logger;
  return *logger;
}

class CoreService final : public core::Core::CallbackService {
  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* context,
                                  const core::HealthCheckRequest* request,
                                  core::HealthCheckResponse* response) override {
    std::string versions = "metadata: [";
    auto range = context->client_metadata().equal_range("version");
    for (auto it = range.first; it != range.second; ++it) {
      if (it != range.first) versions += ' ';
      versions.append(it->second.data(), it->second.size());
    }
    versions += ']';
    Log().Print(versions);
    Log().Print("SDK Version: " + request->version());

    context->AddTrailingMetadata("trailer-key", "val");
    response->set_status(true);
    response->set_message("ok");

    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

int ParsePort(int argc, char** argv) {
  int port = 50051;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    if ((arg == "-port" || arg == "--port") && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.rfind("-port=", 0) == 0 || arg.rfind("--port=", 0) == 0) {
      value = arg.substr(arg.find('=') + 1);
    } else {
      std::fprintf(stderr, "usage: %s [-port N]\n", argv[0]);
      std::exit(2);
    }
    char* end = nullptr;
    long v = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || v < 0 || v > 65535) {
      std::fprintf(stderr, "invalid port %s\n", value.c_str());
      std::exit(2);
    }
    port = static_cast<int>(v);
  }
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string address = "[::]:" + std::to_string(ParsePort(argc, argv));

  CoreService service;
  grpc::ServerBuilder builder;
  int bound_port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound_port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || bound_port == 0) {
    Log().Print("failed to listen on " + address);
    return 1;
  }
  Log().Print("server listening at [::]:" + std::to_string(bound_port));
  server->Wait();
  return 0;
}
