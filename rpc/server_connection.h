// One accepted TCP connection of the server around one http2::Session: the
// socket, its single writer, back-pressure, fair turns on the event loop, and
// one timer for whatever is due first (the session's deadlines, then the
// close linger). The session does no I/O; everything here does.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "rpc/http2/back_pressure.h"
#include "rpc/http2/memory_account.h"
#include "rpc/http2/session.h"
#include "rpc/http2/transport_options.h"

namespace kelm::rpc {

class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  // Takes ownership of `fd`, an accepted, connected TCP socket.
  ServerConnection(asio::io_context& io, int fd, const http2::TransportOptions& options,
                   http2::CallHandler& handler, http2::MemoryBudget& budget);
  ~ServerConnection();

  void Start();

 private:
  enum class State { kOpen, kClosing, kClosed };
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
  // The write has gone whole: its buffer stays for the next one, unless it grew large.
  void RecycleWriteBuffer();
  // Lets go of the calls that the frames flushed finished.
  void ReleaseClosedCalls();
  // Arms the timer for what is due first, unless it wakes earlier already.
  void ArmTimer();
  void OnTimer();
  // Sends FIN, drains the client for a while, then CloseSocket() closes it.
  void BeginClose(std::string_view reason);
  void CloseSocket();
  http2::OutputState Output() const;
  bool OverOutputBound() const;

  const http2::TransportOptions& options_;
  // Bound to the io_context's own executor: smaller objects and smaller
  // pending operations than with the type-erased executor.
  asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type> socket_;
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>,
                             asio::io_context::executor_type>
      timer_;
  http2::Session session_;
  State state_ = State::kOpen;

  std::string out_;  // bytes of the write in flight
  bool writing_ = false;
  bool reading_ = false;
  bool read_paused_ = false;    // back-pressure
  bool resume_posted_ = false;  // yielded to the event loop's other work
  std::string unfed_;           // read but not yet fed
  std::size_t buffers_charged_ = 0;
  std::chrono::steady_clock::time_point wake_start_;
  // When the armed timer wakes (max while none is armed), and until when a
  // closing connection drains the client.
  std::chrono::steady_clock::time_point timer_at_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point linger_until_;
};

}  // namespace kelm::rpc
