// The seam between the remote transport and the methods: one handler per console connection, called one request at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shared/wire/wire.h"

namespace vpas::remote {

using wire::CallResult;  // errorCode 0: `result` is the answer; else the error code and message sent

// Who is on the other end of a connection.
struct PeerInfo {
  std::string address;  // "unix" for the local socket, else the peer's IP address ("127.0.0.1", "::1")
  bool local = false;   // true for the local socket (a console on this machine)
};

// Streams the rows of one dataset answer. Used only on the connection's
// thread, during the Call it was passed to. Once Header has been called, the
// call's answer becomes {"rows": <rows sent>} merged into the result the
// handler returns (an error result turns into an error answer instead).
class DatasetWriter {
 public:
  virtual ~DatasetWriter() = default;
  // Sends the field list: an array of {"name","kind","size","label"}. Call it
  // once, before the rows. False when the connection is gone: stop producing.
  virtual bool Header(nlohmann::json fields) = 0;
  // Sends an array of rows (each row an array of values); the writer cuts it
  // into bounded chunks. Blocks while the peer is slow to read (the unsent
  // output of a connection is bounded); false when the connection is gone or
  // the call ran out of time: stop producing.
  virtual bool Rows(nlohmann::json rows) = 0;
};

// The state and the methods of one connection. Created on the connection's
// own thread when the connection has been accepted (TLS and WebSocket
// handshakes done), destroyed on that thread after its last call ended. Calls
// come one at a time, in the order the requests arrived, never on the I/O
// thread or the host loop; requests without an id (notifications) never
// reach it. A call that exceeds the listener's time bound is answered
// kCallTimedOut and its connection closed; the call itself runs on to its end
// and its result is dropped. An exception escaping Call is answered
// kInternalError with its message.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  virtual CallResult Call(const std::string& method, const nlohmann::json& params, DatasetWriter& dataset) = 0;
};

// Makes the handler of a new connection; called on that connection's thread.
// A null handler or an exception closes the connection.
using HandlerFactory = std::function<std::unique_ptr<ConnectionHandler>(const PeerInfo&)>;

}  // namespace vpas::remote
