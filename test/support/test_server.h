// An in-process server on a loopback port, serving from its own thread with
// one event loop until destroyed; for tests that drive it with raw frames.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "rpc/server.h"
#include "test/support/h2_client.h"

namespace kelm::test {

class TestServer {
 public:
  // `setup` registers the services before serving starts.
  TestServer(rpc::ServerOptions options, const std::function<void(rpc::Server&)>& setup);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }

  std::unique_ptr<H2Client> Connect() const;          // connected, nothing sent
  std::unique_ptr<H2Client> ConnectAndSetUp() const;  // preface and SETTINGS exchanged

 private:
  rpc::Server server_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace kelm::test
