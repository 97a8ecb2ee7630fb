// The respond-port liveness check.
#include "console/connection/respond_probe.h"

#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>

namespace vpas::console {

bool ServerAnswersReady(int port, int rounds) {
  QTcpSocket socket;
  QByteArray received;
  bool alive = false;
  QEventLoop loop;
  QObject::connect(&socket, &QTcpSocket::connected, &loop, [&] { socket.write("Ready?"); });
  QObject::connect(&socket, &QTcpSocket::readyRead, &loop, [&] {
    received += socket.readAll();
    // the server answers one short line; more than that is not the respond socket
    if (received.trimmed() == "Ready") {
      alive = true;
      loop.quit();
    } else if (received.size() > 64) {
      loop.quit();
    }
  });
  QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, [&] { loop.quit(); });
  QTimer::singleShot(rounds * 30, &loop, &QEventLoop::quit);
  socket.connectToHost(QStringLiteral("localhost"), static_cast<quint16>(port));
  loop.exec();
  socket.abort();
  return alive;
}

}  // namespace vpas::console
