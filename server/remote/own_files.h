// The server's own files, which paths from consoles must never reach: the database, settings, INI, log, message texts, TLS certificate and key, and the run directory.
//
// Design note. Administrators name paths for saved job copies and for saved
// copies printed again; those paths are used as given, but one that leads
// into a file the server keeps (by its name, through a symbolic link, a
// "..", or a hard link to the same inode) is refused. A saved copy is written
// beside its destination and renamed into place, so without this check a
// console could replace the database or the TLS key with spool data.
#pragma once

#include <string>
#include <vector>

namespace vpas::remote {

class ServerOwnFiles {
 public:
  // dataDir holds the files of the standard names; extraFiles are further
  // files the settings name (a certificate and key kept elsewhere); nothing
  // under runDir may be named either.
  ServerOwnFiles(const std::string& dataDir, const std::string& runDir, std::vector<std::string> extraFiles = {});

  // True when path, or the shadow file beside it (".shd" for its last four
  // characters), is or leads into one of the server's own files.
  bool Covers(const std::string& path) const;
  // True when path itself is or leads into one of them.
  bool CoversPath(const std::string& path) const;

 private:
  std::string runDir_;             // canonical
  std::vector<std::string> files_;  // canonical
};

}  // namespace vpas::remote
