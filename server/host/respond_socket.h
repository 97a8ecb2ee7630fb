// The respond socket: a small text protocol on loopback by which local programs ask "Ready?" or "ShutDown".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace vpas::host {

// Runs on the host loop: Open, Close and the handlers are called there only.
// A peer sends one text: "Ready?" is answered "Ready", "ShutDown" calls
// onShutDown, anything else is ignored. Peers that send garbage, send nothing or
// never close are dropped after an idle time and cannot hold the loop. One
// peer address holds at most 32 connections, all together 256; a connection
// beyond closes the oldest silent one, so silent ones never push out one that
// sent a command (or the start of one).
class RespondSocket {
 public:
  RespondSocket(boost::asio::io_context& io, std::function<void()> onShutDown);
  ~RespondSocket();
  RespondSocket(const RespondSocket&) = delete;
  RespondSocket& operator=(const RespondSocket&) = delete;

  // Listens on 127.0.0.1 (and ::1 where the machine has it) at port; 0 picks a
  // free port. False with `error` set when 127.0.0.1 cannot be bound.
  bool Open(uint16_t port, std::string& error);
  // Stops listening and drops every connection. Safe to call twice.
  void Close();
  bool IsOpen() const;
  uint16_t Port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vpas::host
