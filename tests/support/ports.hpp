#pragma once

// Ports for servers that tests start as child processes. A port picked free
// can be taken by anyone before the child binds it, so a test never trusts a
// connection to "its" port: it asks the kernel whether that very process
// holds the listening socket, and starts over on a fresh port when the child
// lost the race.

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tessera::testing {

// A port that was free a moment ago (TCP or UDP); only a candidate, see above.
inline int CandidatePort(int type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot bind a free port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace detail {

// The socket inodes among the open descriptors of pid.
inline std::set<unsigned long> socketInodes(int pid) {
  std::set<unsigned long> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char target[64];
    const std::string link = dir + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) out.insert(inode);
  }
  ::closedir(d);
  return out;
}

// The inodes of the sockets in one of /proc/net/{tcp,tcp6,udp,udp6} that
// are in the wanted state on the local port.
inline std::set<unsigned long> tableInodes(const std::string& table, int port, const std::string& state) {
  std::set<unsigned long> out;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || st != state) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) out.insert(inode);
  }
  return out;
}

}  // namespace detail

enum class Holder { None, This, Other };

// Who listens on the TCP port (or, for SOCK_DGRAM, has the UDP port bound)
// on any address: process pid itself, some other socket, or nobody.
inline Holder WhoHolds(int pid, int port, int type = SOCK_STREAM) {
  const bool tcp = type == SOCK_STREAM;
  const std::string state = tcp ? "0A" : "07";  // LISTEN, resp. an unconnected datagram socket
  std::set<unsigned long> holders;
  for (const char* family : {"", "6"}) {
    holders.merge(detail::tableInodes(std::string("/proc/net/") + (tcp ? "tcp" : "udp") + family, port, state));
  }
  if (holders.empty()) return Holder::None;
  // The descriptors are read after the tables: a socket the process opened
  // in between is then among them, and not taken for someone else's.
  for (unsigned long inode : detail::socketInodes(pid)) {
    if (holders.contains(inode)) return Holder::This;
  }
  return Holder::Other;
}

inline bool HoldsPort(int pid, int port, int type = SOCK_STREAM) { return WhoHolds(pid, port, type) == Holder::This; }

// Whether a child's error output tells that a port it wanted was taken.
inline bool LostPortRace(const std::string& errorOutput) {
  return errorOutput.find("address already in use") != std::string::npos ||
         errorOutput.find("Address already in use") != std::string::npos;
}

}  // namespace tessera::testing
