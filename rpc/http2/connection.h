// One accepted TCP connection: the socket, its single writer, the set-up
// deadline, the keepalive timer and back-pressure, around one Session.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "rpc/http2/call.h"
#include "rpc/http2/session.h"
#include "rpc/server_options.h"

namespace kelm::rpc::http2 {

class Connection : public std::enable_shared_from_this<Connection>, private SessionObserver {
 public:
  // Takes ownership of `fd`, an accepted, connected TCP socket.
  Connection(asio::io_context& io, int fd, const ServerOptions& options, CallHandler& handler,
             MemoryBudget& budget);
  ~Connection() override;

  void Start();

 private:
  enum class State { kSetup, kOpen, kDraining, kClosing, kClosed };
  void SetState(State next);

  void DoRead();
  void OnReadable(const std::error_code& ec);
  // Feeds the session; false when the connection is closing. Input that
  // back-pressure or the wake-up's time budget holds back is kept.
  bool Feed(const uint8_t* data, std::size_t size);
  void Hold(const uint8_t* data, std::size_t size);
  // Goes on with held input, then reads again.
  void Resume();
  void PostResume();
  // How long this turn may feed the session.
  std::chrono::nanoseconds TurnBudget() const;
  // Keeps the account in step with the buffers' sizes.
  void ChargeBuffers();
  // The server is over its memory budget and this connection holds much.
  void OnShedRequest();
  void Flush();
  void OnWritten(const std::error_code& ec);
  void ArmTimer(std::chrono::steady_clock::time_point at);
  void OnTimer();
  // Sends FIN, drains the client for a while, then CloseSocket() closes it.
  void BeginClose(std::string_view reason);
  void CloseSocket();
  bool OverOutputBound() const;

  void OnSetupDone() override;
  void OnOutputPending() override;
  void OnGoawaySent() override;

  const ServerOptions& options_;
  asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type> socket_;
  Timer timer_;  // set-up deadline, then keepalive, then the GOAWAY delay
  Session session_;
  State state_ = State::kSetup;

  std::string out_;  // bytes of the write in flight
  bool writing_ = false;
  bool reading_ = false;
  bool read_paused_ = false;    // back-pressure
  bool resume_posted_ = false;  // yielded to the event loop's other work
  std::string unfed_;           // read but not yet fed
  std::size_t buffers_charged_ = 0;
  std::chrono::steady_clock::time_point wake_start_;

  std::chrono::steady_clock::time_point last_received_;
  bool keepalive_ping_outstanding_ = false;
  std::chrono::steady_clock::time_point keepalive_ping_sent_;
};

}  // namespace kelm::rpc::http2
