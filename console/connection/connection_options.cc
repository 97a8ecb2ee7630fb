// The console's command line and server addresses.
#include "console/connection/connection_options.h"

#include <QFileInfo>

namespace vpas::console {

QString ConnectionKindName(ConnectionKind kind) {
  return kind == ConnectionKind::kDcom ? QStringLiteral("DCOM") : QStringLiteral("WinSock");
}

// The length check of 5 allows one lead character plus four letters, so "-dcom2", "--dcom" and
// "-dco" are refused before any comparison; the comparison then ignores case, so "-DcOm" passes.
bool IsDcomSwitch(const QString& argument) {
  if (argument.size() != 5) return false;
  const QChar lead = argument.front();
  return (lead == u'-' || lead == u'/' || lead == u'\\') && argument.mid(1).compare(QLatin1String("DCOM"), Qt::CaseInsensitive) == 0;
}

namespace {

// toInt fails on empty or non-numeric text, and the range test refuses 0 and anything above 65535,
// so "", "x", "0" and "70000" all give nullopt.
std::optional<int> PortOf(const QString& text) {
  bool ok = false;
  const int port = text.toInt(&ok);
  if (!ok || port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

// Scans left to right: the DCOM switch may appear anywhere, each value option consumes the
// following argument, and a repeated option overwrites its earlier value. `server` may be null and
// is left untouched when --server is absent, while `error` is written on every failure path and so
// must point somewhere.
std::optional<ConnectionOptions> ParseConsoleArguments(const QStringList& arguments, QString* server, QString* error) {
  ConnectionOptions options;
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (IsDcomSwitch(argument)) {
      options.kind = ConnectionKind::kDcom;
      continue;
    }
    const bool takesValue = argument == QLatin1String("--console-port") || argument == QLatin1String("--respond-port") ||
                            argument == QLatin1String("--socket") || argument == QLatin1String("--server");
    if (!takesValue) {
      *error = QStringLiteral("unknown argument \"%1\" (use -dcom, --server NAME, --console-port N, "
                              "--respond-port N, --socket PATH)")
                   .arg(argument);
      return std::nullopt;
    }
    // A value option given as the last argument, e.g. {"--respond-port"}, fails here rather than
    // reading past the list.
    if (i + 1 >= arguments.size()) {
      *error = argument + QStringLiteral(" needs a value");
      return std::nullopt;
    }
    // Pre-incrementing skips the value in the next round, so a value that looks like an option
    // ("--server -dcom") is taken as a plain value.
    const QString value = arguments[++i];
    if (argument == QLatin1String("--socket")) {
      options.socketPath = value;
    } else if (argument == QLatin1String("--server")) {
      if (server) *server = value;
    } else {
      const std::optional<int> port = PortOf(value);
      if (!port) {
        *error = argument + QStringLiteral(": \"%1\" is not a port from 1 to 65535").arg(value);
        return std::nullopt;
      }
      (argument == QLatin1String("--console-port") ? options.consolePort : options.respondPort) = *port;
    }
  }
  return options;
}

QString DefaultSocketPath() {
  const QString installed = QStringLiteral("/run/vpas/vpas.sock");
  // The fallback is relative and so resolves against the current working directory; the installed
  // path is checked afresh on every call.
  return QFileInfo::exists(installed) ? installed : QStringLiteral("var/run/vpas.sock");
}

std::optional<ServerAddress> ParseServerAddress(const QString& typed, int defaultPort) {
  const QString text = typed.trimmed();
  if (text.isEmpty()) return std::nullopt;
  if (text.startsWith(u'[')) {
    const qsizetype close = text.indexOf(u']');
    // indexOf gives -1 when there is no ']', and 1 for "[]", so both a missing bracket and an
    // empty host are refused; "[::1]:10211" has close 4, host "::1" and rest ":10211".
    if (close < 2) return std::nullopt;
    const QString host = text.mid(1, close - 1);
    const QString rest = text.mid(close + 1);
    if (rest.isEmpty()) return ServerAddress{host, defaultPort};
    if (!rest.startsWith(u':')) return std::nullopt;
    const std::optional<int> port = PortOf(rest.mid(1));
    if (!port) return std::nullopt;
    return ServerAddress{host, *port};
  }
  // more than one colon: an IPv6 address without a port
  if (text.count(u':') > 1) return ServerAddress{text, defaultPort};
  const qsizetype colon = text.indexOf(u':');
  if (colon < 0) return ServerAddress{text, defaultPort};
  // ":80" names a port but no host.
  if (colon == 0) return std::nullopt;
  // "srv:" leaves empty port text, which toInt rejects, so a trailing colon is refused rather than
  // defaulted.
  const std::optional<int> port = PortOf(text.mid(colon + 1));
  if (!port) return std::nullopt;
  return ServerAddress{text.left(colon), *port};
}

}  // namespace vpas::console
