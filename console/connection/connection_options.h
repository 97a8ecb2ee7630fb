// How the console reaches its server: the connection kind from the command line, ports and the local socket.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace vpas::console {

enum class ConnectionKind { kWinSock, kDcom };

struct ConnectionOptions {
  ConnectionKind kind = ConnectionKind::kWinSock;
  int consolePort = 211;   // the server's TLS console port
  int respondPort = 989;   // the respond socket checked on the local machine
  QString socketPath;      // the "DCOM" kind's local socket; empty: DefaultSocketPath()
};

// "WinSock" or "DCOM", the names the console has always shown.
QString ConnectionKindName(ConnectionKind kind);

// Whether one command-line argument is the DCOM switch: "DCOM" after "-", "/"
// or "\", in any letter case.
bool IsDcomSwitch(const QString& argument);

// The options of a command line (arguments without the program name):
// the DCOM switch, --console-port N, --respond-port N, --socket PATH and
// --server NAME (into *server). nullopt with *error for anything else.
std::optional<ConnectionOptions> ParseConsoleArguments(const QStringList& arguments, QString* server, QString* error);

// /run/vpas/vpas.sock when it exists, else var/run/vpas.sock (a server run
// from a source tree by scripts/run).
QString DefaultSocketPath();

// The server part and port of a name typed at logon: "srv" → (srv, defaultPort),
// "srv:10211", "[::1]:10211", "::1" (an IPv6 address alone). nullopt when the
// port is not a number from 1 to 65535 or the name is empty.
struct ServerAddress {
  QString host;
  int port;
};
std::optional<ServerAddress> ParseServerAddress(const QString& text, int defaultPort);

}  // namespace vpas::console
