/*
 * Serves on a port the system picks, from a thread that runs until the destructor stops the server
 * and joins. Setup comes first, then the listen, then the thread. Failures to listen, serve or
 * connect are recorded without ending the test.
 */
#include "test/support/test_server.h"

#include <gtest/gtest.h>

#include <string>

#include "net/listener.h"

namespace kelm::test {
namespace {

rpc::ServerOptions WithOneWorker(rpc::ServerOptions o) {
  o.worker_threads = 1;
  return o;
}

}  // namespace

TestServer::TestServer(rpc::ServerOptions options, const std::function<void(rpc::Server&)>& setup)
    : server_(WithOneWorker(std::move(options))) {
  setup(server_);
  auto listener = net::Listen("tcp", ":0");
  if (!listener.ok()) {
    ADD_FAILURE() << listener.status().message();
    return;
  }
  const std::string& addr = listener->Addr();
  // Searching from the right copes with colons in the host: "[::]:50051" gives 50051.
  port_ = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  thread_ = std::thread([this, l = std::move(listener).value()]() mutable {
    const Status s = server_.Serve(std::move(l));
    EXPECT_TRUE(s.ok()) << s.message();
  });
}

TestServer::~TestServer() {
  server_.Stop();
  // No thread exists to join when listening failed.
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<H2Client> TestServer::Connect() const {
  auto client = std::make_unique<H2Client>();
  EXPECT_TRUE(client->Connect(port_));
  return client;
}

std::unique_ptr<H2Client> TestServer::ConnectAndSetUp() const {
  auto client = Connect();
  EXPECT_TRUE(client->Handshake());
  return client;
}

}  // namespace kelm::test
