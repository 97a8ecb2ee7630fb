// The respond socket on Asio: one acceptor per loopback address, one short-lived reader per peer.
#include "server/host/respond_socket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <list>
#include <string_view>

namespace vpas::host {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kReadyQuery = "Ready?";
constexpr std::string_view kReadyAnswer = "Ready";
constexpr std::string_view kShutDown = "ShutDown";
constexpr auto kIdleTimeout = std::chrono::seconds(15);
constexpr size_t kMaxPeersPerAddress = 32;
constexpr size_t kMaxPeers = 256;

// Strips what line-oriented tools add after the command.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == '\0')) text.remove_suffix(1);
  return text;
}

bool IsPrefixOfCommand(std::string_view text) {
  return kReadyQuery.substr(0, text.size()) == text || kShutDown.substr(0, text.size()) == text;
}

}  // namespace

struct RespondSocket::Impl : std::enable_shared_from_this<RespondSocket::Impl> {
  struct Peer {
    explicit Peer(asio::io_context& io) : socket(io), timer(io) {}
    tcp::socket socket;
    asio::steady_timer timer;
    std::array<char, 256> buffer{};
    std::string pending;
    asio::ip::address address;
    bool talked = false;  // sent a command or the start of one
    bool closed = false;
  };

  Impl(asio::io_context& io, std::function<void()> onShutDown) : io(io), onShutDown(std::move(onShutDown)) {}

  asio::io_context& io;
  std::function<void()> onShutDown;
  std::list<std::shared_ptr<tcp::acceptor>> acceptors;
  std::list<std::shared_ptr<Peer>> peers;
  uint16_t port = 0;

  bool Listen(const tcp::endpoint& at, std::string& error) {
    boost::system::error_code ec;
    auto acceptor = std::make_shared<tcp::acceptor>(io);
    acceptor->open(at.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && at.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(at, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error = ec.message();
      return false;
    }
    port = acceptor->local_endpoint().port();
    Accept(acceptor);
    acceptors.push_back(std::move(acceptor));
    return true;
  }

  void Accept(const std::shared_ptr<tcp::acceptor>& acceptor) {
    auto peer = std::make_shared<Peer>(io);
    std::weak_ptr<Impl> weak = shared_from_this();
    acceptor->async_accept(peer->socket, [weak, peer, acceptor](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self || !acceptor->is_open() || ec == asio::error::operation_aborted) return;
      if (!ec) self->Welcome(peer);
      self->Accept(acceptor);
    });
  }

  // Bytes waiting unread count as talk: the reader of a peer that spoke at
  // once may not have run yet when a flood of others is accepted.
  static bool Talks(Peer& peer) {
    boost::system::error_code ec;
    return peer.talked || peer.socket.available(ec) > 0;
  }

  // The peer to close so that a newcomer fits: the oldest idle one (of
  // `address` when given), else the oldest talking one when the newcomer talks
  // too; null when the newcomer is the one to go.
  std::shared_ptr<Peer> Victim(const asio::ip::address* address, bool newcomerTalks) {
    std::shared_ptr<Peer> oldestTalking;
    for (const auto& peer : peers) {
      if (address && peer->address != *address) continue;
      if (!Talks(*peer)) return peer;
      if (!oldestTalking) oldestTalking = peer;
    }
    return newcomerTalks ? oldestTalking : nullptr;
  }

  // A flood of idle peers costs idle peers their connections, oldest first,
  // never a peer that talks, and never the server its loop; one address
  // cannot fill the room of the others.
  bool MakeRoom(const std::shared_ptr<Peer>& newcomer) {
    size_t sameAddress = 0;
    for (const auto& peer : peers) sameAddress += peer->address == newcomer->address ? 1 : 0;
    const bool talks = Talks(*newcomer);
    if (sameAddress >= kMaxPeersPerAddress) {
      std::shared_ptr<Peer> victim = Victim(&newcomer->address, talks);
      if (!victim) return false;
      Drop(victim);
    }
    if (peers.size() >= kMaxPeers) {
      std::shared_ptr<Peer> victim = Victim(nullptr, talks);
      if (!victim) return false;
      Drop(victim);
    }
    return true;
  }

  void Welcome(const std::shared_ptr<Peer>& peer) {
    boost::system::error_code ec;
    peer->address = peer->socket.remote_endpoint(ec).address();
    if (ec || !MakeRoom(peer)) {
      Drop(peer);
      return;
    }
    peers.push_back(peer);
    peer->timer.expires_after(kIdleTimeout);
    std::weak_ptr<Impl> weak = shared_from_this();
    peer->timer.async_wait([weak, peer](boost::system::error_code ec) {
      auto self = weak.lock();
      if (self && !ec) self->Drop(peer);
    });
    Read(peer);
  }

  void Read(const std::shared_ptr<Peer>& peer) {
    std::weak_ptr<Impl> weak = shared_from_this();
    peer->socket.async_read_some(asio::buffer(peer->buffer), [weak, peer](boost::system::error_code ec, size_t n) {
      auto self = weak.lock();
      if (!self || peer->closed) return;
      if (ec) {
        self->Drop(peer);
        return;
      }
      self->Received(peer, std::string_view(peer->buffer.data(), n));
    });
  }

  void Received(const std::shared_ptr<Peer>& peer, std::string_view data) {
    peer->pending.append(data);
    std::string_view text = Trimmed(peer->pending);
    if (!text.empty() && IsPrefixOfCommand(text)) peer->talked = true;
    if (text == kReadyQuery) {
      peer->pending.clear();
      auto answer = std::make_shared<std::string>(kReadyAnswer);
      asio::async_write(peer->socket, asio::buffer(*answer), [answer](boost::system::error_code, size_t) {});
    } else if (text == kShutDown) {
      peer->pending.clear();
      Drop(peer);
      onShutDown();
      return;
    } else if (!IsPrefixOfCommand(text)) {
      // anything else is ignored, and nothing of it is kept
      peer->pending.clear();
    }
    Read(peer);
  }

  void Drop(const std::shared_ptr<Peer>& peer) {
    if (peer->closed) return;
    peer->closed = true;
    boost::system::error_code ignored;
    peer->timer.cancel();
    peer->socket.shutdown(tcp::socket::shutdown_both, ignored);
    peer->socket.close(ignored);
    peers.remove(peer);
  }

  void CloseAll() {
    boost::system::error_code ignored;
    for (auto& acceptor : acceptors) acceptor->close(ignored);
    acceptors.clear();
    while (!peers.empty()) Drop(peers.front());
    port = 0;
  }
};

RespondSocket::RespondSocket(asio::io_context& io, std::function<void()> onShutDown)
    : impl_(std::make_shared<Impl>(io, std::move(onShutDown))) {}

RespondSocket::~RespondSocket() { Close(); }

bool RespondSocket::Open(uint16_t port, std::string& error) {
  Close();
  if (!impl_->Listen(tcp::endpoint(asio::ip::address_v4::loopback(), port), error)) return false;
  // the IPv6 loopback serves peers that resolve "localhost" to ::1; it is optional
  std::string ignored;
  impl_->Listen(tcp::endpoint(asio::ip::address_v6::loopback(), impl_->port), ignored);
  return true;
}

void RespondSocket::Close() { impl_->CloseAll(); }

bool RespondSocket::IsOpen() const { return !impl_->acceptors.empty(); }

uint16_t RespondSocket::Port() const { return impl_->port; }

}  // namespace vpas::host
