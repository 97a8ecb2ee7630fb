// The console listener: WebSocket over TLS on the console port and plain WebSocket on the local socket, one handler per connection.
//
// Design note. One I/O thread of its own (not the host loop) runs every
// socket: handshakes, frame reads and writes, timers. Each accepted
// connection gets a thread of its own ("remote-conn", with the process's
// default stack, which the server sets small) that makes the connection's
// handler and runs its calls one at a time in arrival order; an idle
// connection costs a sleeping thread, a socket and a few buffers (some 10 KiB
// on the local socket, 80 KiB more with TLS: remote_bench measures it).
// Requests travel from the I/O thread to the connection thread through a
// bounded queue; answers and dataset chunks travel back through a bounded
// output, so a peer that floods, stalls or stops reading costs at most a few
// MiB before it is closed, and never holds other connections up.
//
// Whatever a peer does, only its own connection suffers: a frame over the
// size bound, a handshake or a frame not finished within the stall timeout,
// answers left unread for that long, more queued requests than allowed,
// anything that is not a JSON-RPC request (answered with its error first
// where a WebSocket is open), all close that one connection and log one line
// (rate-limited). Over the connection limit, a newcomer is answered
// kServerBusy and closed while the others go on. Connections still in their
// handshakes do not count against that limit; they have a bound of their own,
// and a newcomer beyond it pushes out the oldest of them, so a crowd of
// silent sockets cannot keep consoles out.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "server/remote/connection_handler.h"

namespace vpas::remote {

struct RemoteListenerOptions {
  // The console port: WebSocket over TLS.
  bool tcpEnabled = true;
  std::string tcpAddress = "0.0.0.0";  // "::" listens on IPv6 and IPv4
  int tcpPort = 211;                   // 0: a free port, TcpPort() tells which after Start
  std::string certificatePem;          // the TLS identity; required when tcpEnabled
  std::string keyPem;
  // The local socket: WebSocket without TLS, for consoles on this machine.
  // Empty: none. Created with mode 0660; a stale file from a server that died
  // is replaced, a socket another process listens on is refused.
  std::string unixSocketPath;

  std::size_t maxConnections = 64;  // connections with a handler at once; a newcomer beyond is told kServerBusy
  std::size_t maxFrameBytes = std::size_t{4} << 20;  // a bigger message closes its connection
  // Time a peer has to finish the TLS and WebSocket handshakes, to finish a
  // message it has started, and to take each frame we send.
  std::chrono::milliseconds stallTimeout = std::chrono::seconds(30);
  // Time bound of one call: past it the peer gets kCallTimedOut and the
  // connection is closed.
  std::chrono::milliseconds callTimeout = std::chrono::seconds(120);
  std::size_t maxQueuedRequests = 64;  // requests waiting for their turn; more closes the connection
  // How long Stop waits for the connection threads before it leaves those
  // still stuck in a call running.
  std::chrono::milliseconds stopWait = std::chrono::seconds(5);
};

class RemoteListener {
 public:
  // One line per refused or closed-for-cause connection, at most a burst per
  // ten seconds; called on the I/O thread (and on the caller's in Stop).
  using LogFunction = std::function<void(const std::string&)>;

  RemoteListener(RemoteListenerOptions options, HandlerFactory factory, LogFunction log);
  // Stop() when it was not called.
  ~RemoteListener();
  RemoteListener(const RemoteListener&) = delete;
  RemoteListener& operator=(const RemoteListener&) = delete;

  // Binds the listening sockets and starts the I/O thread. False with `error`
  // ("console port 211: Address already in use", "local console socket
  // /run/vpas/vpas.sock: another process listens on it", a certificate the
  // TLS library refuses) when any of them cannot be set up; nothing is left
  // listening then. Call once.
  bool Start(std::string& error);

  // Closes the listening sockets (the local socket file is removed) and
  // every connection, and returns at once. Any thread; safe to call twice.
  void RequestStop();
  // Waits until the I/O thread and every connection thread have ended: true
  // when they have, false when the timeout passed first (call again to go on
  // waiting). Lets the host loop keep running its tasks while a handler
  // waits for one of them. Any thread but the I/O and connection threads.
  bool WaitStopped(std::chrono::milliseconds timeout);
  // RequestStop, then WaitStopped(stopWait); connection threads still stuck
  // in a call after that are left to finish on their own (their results are
  // dropped) and logged. Always returns.
  void Stop();

  // The bound console port; 0 before Start or without TCP.
  int TcpPort() const;
  // Open connections: accepted and not yet closed, those still in their
  // handshakes and those being refused included.
  std::size_t ConnectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vpas::remote
