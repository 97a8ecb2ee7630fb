// The console listener's sockets: the TLS context, the console port, the local socket file, start and stop.
#include "server/remote/listener.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "server/remote/ws_connection.h"

namespace vpas::remote {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using error_code = boost::system::error_code;

constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// Programs the server starts (pop-up commands) must not inherit its sockets.
void SetCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string AddressText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

enum class SocketFile { kAbsent, kStale, kRefused };

// Whether a socket file may be bound over: absent, or a socket nobody listens
// on (left by a server that died). kRefused with `error` otherwise.
SocketFile ProbeSocketFile(const std::string& path, std::string& error) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return SocketFile::kAbsent;
    error = std::strerror(errno);
    return SocketFile::kRefused;
  }
  if (!S_ISSOCK(info.st_mode)) {
    error = "the path exists and is not a socket";
    return SocketFile::kRefused;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return SocketFile::kRefused;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int connectError = errno;
  ::close(fd);
  if (result == 0) {
    error = "another process listens on it";
    return SocketFile::kRefused;
  }
  if (connectError == ECONNREFUSED) return SocketFile::kStale;
  error = std::string("cannot tell whether another process listens on it: ") + std::strerror(connectError);
  return SocketFile::kRefused;
}

}  // namespace

struct RemoteListener::Impl {
  Impl(RemoteListenerOptions options, HandlerFactory factory, LogFunction log)
      : options(std::move(options)),
        log(log),
        io(1),
        tcpRetry(io),
        localRetry(io),
        context(io, this->options, std::move(factory), std::move(log)) {}

  bool SetUpTls(std::string& error);
  bool ListenTcp(std::string& error);
  bool ListenLocal(std::string& error);
  void AcceptTcp();
  void AcceptLocal();
  void AcceptFailed(asio::steady_timer& retry, const char* where, const error_code& ec, void (Impl::*again)());
  // Whether a newcomer may start its handshakes; makes room for it.
  bool Admit();
  void RunIo();
  void StopOnIo();
  void RemoveSocketFile();
  void CloseListeningSockets();

  const RemoteListenerOptions options;
  const LogFunction log;
  // the I/O objects below are declared after the io_context, so they go first
  asio::io_context io;
  std::optional<ssl::context> tls;
  std::optional<tcp::acceptor> tcpAcceptor;
  std::optional<local::acceptor> localAcceptor;
  asio::steady_timer tcpRetry;
  asio::steady_timer localRetry;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  detail::ListenerContext context;
  std::atomic<int> port{0};
  std::optional<std::pair<dev_t, ino_t>> socketFile;  // the local socket file this listener made

  std::thread ioThread;
  std::mutex joinMutex;  // one joiner of ioThread at a time
  std::mutex mutex;
  std::condition_variable ioEnded;  // notified with mutex when ioDone turns true
  bool started = false;             // guarded by mutex
  bool stopRequested = false;       // guarded by mutex
  bool ioDone = false;              // guarded by mutex
};

bool RemoteListener::Impl::SetUpTls(std::string& error) {
  if (options.certificatePem.empty() || options.keyPem.empty()) {
    error = "console port " + std::to_string(options.tcpPort) + ": no TLS certificate and key";
    return false;
  }
  tls.emplace(ssl::context::tls_server);
  error_code ec;
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                   ec);
  SSL_CTX* native = tls->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  // idle connections give their TLS buffers back
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  if (!ec) tls->use_certificate_chain(asio::buffer(options.certificatePem), ec);
  if (ec) {
    error = "console port: the TLS certificate cannot be used: " + ec.message();
    return false;
  }
  tls->use_private_key(asio::buffer(options.keyPem), ssl::context::pem, ec);
  if (ec || SSL_CTX_check_private_key(native) != 1) {
    error = "console port: the TLS key cannot be used with the certificate" + (ec ? ": " + ec.message() : "");
    return false;
  }
  context.tls = &*tls;
  return true;
}

bool RemoteListener::Impl::ListenTcp(std::string& error) {
  const std::string where = "console port " + std::to_string(options.tcpPort);
  if (options.tcpPort < 0 || options.tcpPort > 65535) {
    error = where + ": not a port number";
    return false;
  }
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(options.tcpAddress, ec);
  if (ec) {
    error = where + ": \"" + options.tcpAddress + "\" is not an IP address";
    return false;
  }
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(options.tcpPort));
  tcpAcceptor.emplace(io);
  tcpAcceptor->open(endpoint.protocol(), ec);
  if (!ec) SetCloseOnExec(tcpAcceptor->native_handle());
  if (!ec) tcpAcceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  // "::" serves IPv4 peers as well; a given IPv6 address only itself
  if (!ec && address.is_v6()) tcpAcceptor->set_option(asio::ip::v6_only(!address.is_unspecified()), ec);
  if (!ec) tcpAcceptor->bind(endpoint, ec);
  if (!ec) tcpAcceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = where + ": " + ec.message();
    return false;
  }
  port = tcpAcceptor->local_endpoint(ec).port();
  return true;
}

// The socket is bound under a temporary name with its mode set before the
// bind (Linux gives the new file the socket's mode less the umask), then
// renamed over the final name: no moment exists in which the final name is
// missing for a stale file or open to more than its group.
bool RemoteListener::Impl::ListenLocal(std::string& error) {
  const std::string& path = options.unixSocketPath;
  const std::string where = "local console socket " + path;
  const std::string temporary = path + ".new";
  if (temporary.size() >= sizeof(sockaddr_un::sun_path)) {
    error = where + ": the path is too long for a socket";
    return false;
  }
  std::string problem;
  if (ProbeSocketFile(path, problem) == SocketFile::kRefused) {
    error = where + ": " + problem;
    return false;
  }
  // a temporary left by a start that failed half-way
  struct stat info {};
  if (::lstat(temporary.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(temporary.c_str());

  error_code ec;
  localAcceptor.emplace(io);
  localAcceptor->open(local(), ec);
  if (!ec) {
    SetCloseOnExec(localAcceptor->native_handle());
    if (::fchmod(localAcceptor->native_handle(), 0660) != 0) ec.assign(errno, boost::system::system_category());
  }
  if (!ec) localAcceptor->bind(local::endpoint(temporary), ec);
  bool bound = !ec;
  if (!ec && ::chmod(temporary.c_str(), 0660) != 0) ec.assign(errno, boost::system::system_category());
  if (!ec) localAcceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec && ::rename(temporary.c_str(), path.c_str()) != 0) ec.assign(errno, boost::system::system_category());
  if (!ec && ::lstat(path.c_str(), &info) == 0) socketFile.emplace(info.st_dev, info.st_ino);
  if (ec) {
    if (bound) ::unlink(temporary.c_str());
    error = where + ": " + ec.message();
    return false;
  }
  return true;
}

void RemoteListener::Impl::AcceptTcp() {
  tcpAcceptor->async_accept([this](const error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || context.stopping) return;
    if (ec) {
      AcceptFailed(tcpRetry, "console port", ec, &Impl::AcceptTcp);
      return;
    }
    error_code ignored;
    const tcp::endpoint remote = socket.remote_endpoint(ignored);
    if (!ignored) {
      SetCloseOnExec(socket.native_handle());
      socket.set_option(tcp::no_delay(true), ignored);
      if (Admit()) {
        detail::MakeTlsConnection(context, std::move(socket), PeerInfo{AddressText(remote.address()), false})->Start();
      }
    }
    AcceptTcp();
  });
}

void RemoteListener::Impl::AcceptLocal() {
  localAcceptor->async_accept([this](const error_code& ec, local::socket socket) {
    if (ec == asio::error::operation_aborted || context.stopping) return;
    if (ec) {
      AcceptFailed(localRetry, "local console socket", ec, &Impl::AcceptLocal);
      return;
    }
    SetCloseOnExec(socket.native_handle());
    if (Admit()) detail::MakeLocalConnection(context, std::move(socket))->Start();
    AcceptLocal();
  });
}

// Out of descriptors, accept fails at once and again: a pause keeps that
// from spinning the I/O thread.
void RemoteListener::Impl::AcceptFailed(asio::steady_timer& retry, const char* where, const error_code& ec,
                                        void (Impl::*again)()) {
  context.log(std::string(where) + ": accepting a connection failed: " + ec.message());
  retry.expires_after(kAcceptRetry);
  retry.async_wait([this, again](const error_code& waited) {
    if (!waited && !context.stopping) (this->*again)();
  });
}

bool RemoteListener::Impl::Admit() {
  if (context.stopping) return false;
  while (context.handshakes.size() >= context.MaxHandshakes()) {
    const auto oldest = context.handshakes.begin();
    const std::uint64_t key = oldest->first;
    if (auto connection = oldest->second.lock()) connection->Evict();
    context.handshakes.erase(key);
    context.CountChanged();
  }
  return true;
}

void RemoteListener::Impl::RunIo() {
  ::pthread_setname_np(::pthread_self(), "remote-io");
  for (;;) {
    try {
      io.run();
      break;
    } catch (const std::exception& e) {
      context.log(std::string("console listener: ") + e.what());
    }
  }
  {
    std::lock_guard lock(mutex);
    ioDone = true;
  }
  ioEnded.notify_all();
}

void RemoteListener::Impl::StopOnIo() {
  context.stopping = true;
  CloseListeningSockets();
  std::vector<std::shared_ptr<detail::Connection>> open;
  for (const auto& [connection, weak] : context.connections) {
    if (auto held = weak.lock()) open.push_back(std::move(held));
  }
  // Shutdown may end a connection, which takes it out of the map
  for (const auto& connection : open) connection->Shutdown();
  // run() returns once the last connection has closed
  work.reset();
}

void RemoteListener::Impl::CloseListeningSockets() {
  error_code ignored;
  if (tcpAcceptor) tcpAcceptor->close(ignored);
  if (localAcceptor) localAcceptor->close(ignored);
  tcpRetry.cancel();
  localRetry.cancel();
  RemoveSocketFile();
}

// Only the file this listener made: after a stale-file replacement by a
// newer server, the name belongs to that one.
void RemoteListener::Impl::RemoveSocketFile() {
  if (!socketFile) return;
  struct stat info {};
  if (::lstat(options.unixSocketPath.c_str(), &info) == 0 && info.st_dev == socketFile->first &&
      info.st_ino == socketFile->second) {
    ::unlink(options.unixSocketPath.c_str());
  }
  socketFile.reset();
}

RemoteListener::RemoteListener(RemoteListenerOptions options, HandlerFactory factory, LogFunction log)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(factory), std::move(log))) {}

RemoteListener::~RemoteListener() { Stop(); }

bool RemoteListener::Start(std::string& error) {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.started) {
      error = "the console listener was started already";
      return false;
    }
  }
  if (!impl.options.tcpEnabled && impl.options.unixSocketPath.empty()) {
    error = "neither the console port nor the local console socket is enabled";
    return false;
  }
  const bool listening = (!impl.options.tcpEnabled || (impl.SetUpTls(error) && impl.ListenTcp(error))) &&
                         (impl.options.unixSocketPath.empty() || impl.ListenLocal(error));
  if (!listening) {
    impl.CloseListeningSockets();
    impl.port = 0;
    return false;
  }
  impl.work.emplace(impl.io.get_executor());
  if (impl.tcpAcceptor) impl.AcceptTcp();
  if (impl.localAcceptor) impl.AcceptLocal();
  try {
    impl.ioThread = std::thread([&impl] { impl.RunIo(); });
  } catch (const std::exception& e) {
    error = std::string("console listener: no I/O thread: ") + e.what();
    impl.CloseListeningSockets();
    impl.port = 0;
    return false;
  }
  std::lock_guard lock(impl.mutex);
  impl.started = true;
  return true;
}

void RemoteListener::RequestStop() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    if (!impl.started || impl.stopRequested) return;
    impl.stopRequested = true;
  }
  asio::post(impl.io, [&impl] { impl.StopOnIo(); });
}

bool RemoteListener::WaitStopped(std::chrono::milliseconds timeout) {
  Impl& impl = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ioDone = false;
  {
    std::unique_lock lock(impl.mutex);
    if (!impl.started) return true;
    ioDone = impl.ioEnded.wait_until(lock, deadline, [&] { return impl.ioDone; });
  }
  const bool threadsDone = impl.context.workers->WaitIdle(deadline);
  if (ioDone) {
    std::lock_guard join(impl.joinMutex);
    if (impl.ioThread.joinable()) impl.ioThread.join();
  }
  return ioDone && threadsDone;
}

void RemoteListener::Stop() {
  Impl& impl = *impl_;
  RequestStop();
  if (WaitStopped(impl.options.stopWait)) return;
  bool ioDone = false;
  {
    std::lock_guard lock(impl.mutex);
    ioDone = impl.ioDone;
  }
  if (!ioDone) {
    // a connection did not close in time: its pending work is dropped with the loop
    impl.io.stop();
    std::lock_guard join(impl.joinMutex);
    if (impl.ioThread.joinable()) impl.ioThread.join();
  }
  // the I/O thread has ended: no connection thread may post to it any more
  for (const auto& [connection, weak] : impl.context.connections) {
    if (auto held = weak.lock()) held->Abandon();
  }
  const size_t stuck = impl.context.workers->Running();
  if (stuck > 0 && impl.log) {
    impl.log(std::to_string(stuck) + " console connection thread(s) still busy in a call were left to finish on their own");
  }
}

int RemoteListener::TcpPort() const { return impl_->port.load(); }

std::size_t RemoteListener::ConnectionCount() const { return impl_->context.openCount.load(); }

}  // namespace vpas::remote
