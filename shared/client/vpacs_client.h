// The client side of the remote interface: one connection to a server over TLS or the local socket, calls and dataset streams.
//
// Design note. The client is synchronous: every operation runs the
// connection's own Asio io_context on the calling thread until it is done or
// its time is up, so no thread is started and a stuck server costs the
// caller one bounded wait. After a transport failure or a time-out the
// connection is closed (its state is unknown) and every later call fails
// fast until the caller connects again. Trust is by pinning: the server's
// certificate is not checked against any authority, its SHA-256 fingerprint
// is compared with the one the user accepted; with none pinned yet the
// caller shows PeerFingerprint() and decides.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shared/wire/wire.h"

namespace vpas::client {

using wire::CallResult;
// The code of a call that got no answer: not connected, connection lost, no
// answer in time. errorMessage says which.
inline constexpr int kTransportError = wire::kTransportError;

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kDefaultCallTimeout = std::chrono::seconds(120);

// "ab:cd..." or "ABCD..." (any case, with or without ":" and spaces) as
// "AB:CD:..."; empty when the text is not 32 bytes of hex.
std::string NormalizeFingerprint(const std::string& text);

class VpacsClient;
class ClientConnection;  // the connection's state, shared by the client and its open stream

// The rows of one dataset answer, read from the connection as they are asked
// for. Keeps the connection alive while it exists; the client makes no other
// call meanwhile (one that does ends the stream).
class RowStream {
 public:
  ~RowStream();
  RowStream(const RowStream&) = delete;
  RowStream& operator=(const RowStream&) = delete;

  // The dataset's field list from its header; an empty array when the
  // server answered without one.
  const nlohmann::json& Fields() const { return fields_; }
  // The next chunk of rows (an array of rows, never empty) into rowsChunk;
  // false at the end of the stream or on failure, after which Result() tells
  // which. Each chunk is read within the call timeout.
  bool Next(nlohmann::json& rowsChunk);
  // After Next returned false: the call's answer ({"rows": N, ...}), or the
  // server's error, or kTransportError.
  const CallResult& Result() const { return result_; }
  bool Finished() const { return finished_; }

 private:
  friend class VpacsClient;
  RowStream(std::shared_ptr<ClientConnection> connection, nlohmann::json call);

  std::shared_ptr<ClientConnection> connection_;
  nlohmann::json call_;
  nlohmann::json fields_ = nlohmann::json::array();
  CallResult result_;
  bool finished_ = false;
};

// One connection to a server. Thread-compatible: one thread at a time.
class VpacsClient {
 public:
  VpacsClient();
  ~VpacsClient();
  VpacsClient(const VpacsClient&) = delete;
  VpacsClient& operator=(const VpacsClient&) = delete;

  // Connects over TLS 1.2 or newer and opens the WebSocket. `host` is a name
  // ("localhost", "printsrv"), an IPv4 address or an IPv6 address (with or
  // without brackets). With a pinned fingerprint, a server whose certificate
  // has another one is refused before anything is sent, and `error` names
  // both. With an empty one any certificate is taken; PeerFingerprint() then
  // tells what to ask the user to trust. False with `error` on any failure
  // (name not found, refused, handshake failed, no answer within `timeout`).
  // An open connection is closed first.
  bool ConnectTls(const std::string& host, int port, const std::string& pinnedFingerprint, std::string& error,
                  std::chrono::milliseconds timeout = kDefaultConnectTimeout);
  // Connects to the server's local socket (no TLS: the file's permissions
  // decide who may connect).
  bool ConnectLocal(const std::string& socketPath, std::string& error,
                    std::chrono::milliseconds timeout = kDefaultConnectTimeout);
  // The fingerprint of the certificate the server showed on the last TLS
  // connect ("AB:CD:..."), even when that connect was refused for it.
  const std::string& PeerFingerprint() const;

  // Calls a method and waits for its answer, at most CallTimeout(). A server
  // error comes back as its code and message; no answer as kTransportError,
  // after which the connection is closed. A dataset answer read this way
  // gives its final result only (its rows are skipped).
  CallResult Call(const std::string& method, nlohmann::json params = nlohmann::json::array());
  // The same by dispatch id; an id the contract does not know is
  // wire::kMethodNotFound without anything sent.
  CallResult Call(int dispId, nlohmann::json params = nlohmann::json::array());
  // Calls a method whose answer is a dataset and returns its stream once the
  // header has arrived. Null with `error` (and `errorCode`, when given: the
  // server's code or kTransportError) when the call failed before that.
  std::unique_ptr<RowStream> OpenDataset(const std::string& method, nlohmann::json params, std::string& error,
                                         int* errorCode = nullptr);

  void Close();
  bool Connected() const;

  void SetCallTimeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds CallTimeout() const;
  // The largest message the client takes (default 64 MiB); a larger one
  // closes the connection.
  void SetMaxMessageBytes(std::size_t bytes);

 private:
  std::shared_ptr<ClientConnection> connection_;
};

}  // namespace vpas::client
