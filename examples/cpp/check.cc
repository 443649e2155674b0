// Calls /core.Core/Check once with Debian's grpc++ and the stubs protoc makes from
// kelm/proto (see build.sh). Usage: check [host:port], default localhost:50051.
// Exits 0 when the call is OK with status true.
#include <grpcpp/grpcpp.h>

#include <iostream>
#include <string>

#include "kelm/proto/core.grpc.pb.h"

int main(int argc, char** argv) {
  const std::string target = argc > 1 ? argv[1] : "localhost:50051";
  auto stub = core::Core::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.AddMetadata("version", "2.0.1");
  core::HealthCheckRequest req;
  req.set_version("0.4.2");
  core::HealthCheckResponse resp;
  // st.ok(), resp.status() == true, resp.message() == "ok"
  grpc::Status st = stub->Check(&ctx, req, &resp);
  if (!st.ok()) {
    std::cerr << "rpc error: code " << st.error_code() << ": " << st.error_message() << "\n";
    return 1;
  }
  std::cout << "status: " << (resp.status() ? "true" : "false") << ", message: " << resp.message()
            << "\n";
  return resp.status() ? 0 : 1;
}
