#include "connect_attempts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "curl_rules.h"
#include "transfer_loop.h"

namespace vetra {
namespace {

// Is there another address of `family` in the list from `from` on?
bool moreOf(const ConnectAttempts& c, int family, std::size_t from) {
  for (std::size_t i = from; i < c.count(); ++i)
    if (c.address(i).addr.ss_family == family) return true;
  return false;
}

// Opens and connects a socket to the attempt's next address of its family; moves on
// while the system refuses one at once.
void tryNext(ConnectAttempts& c, int i, std::int64_t deadline, const SocketWatch& watch) {
  Attempt& a = c.slot[i];
  a.started = true;
  a.gives = kNoDeadline;
  while (a.next < c.count()) {
    std::size_t at = a.next++;
    const Address& address = c.address(at);
    if (address.addr.ss_family != a.family) continue;
    sockaddr_storage to = address.addr;
    if (c.addresses) {  // a name's addresses come without the port
      if (to.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(to).sin6_port = htons(c.port);
      else reinterpret_cast<sockaddr_in&>(to).sin_port = htons(c.port);
    }
    int fd = socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      int e = errno;
      if (starvedBy(e)) c.starvedError = e;
      else c.lastError = e;
      continue;
    }
    // Connected or refused at once happens on loopback; otherwise the socket joins the
    // set once, and its edges say when it connected, can take more, or has bytes.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), address.length) != 0 &&
        errno != EINPROGRESS) {
      c.lastError = errno;
      close(fd);
      continue;
    }
    if (!watch.fn(watch.ctx, watch.owner, fd, i)) {
      c.starvedError = errno;  // no room in the set: ours to retry, not the proxy's fault
      close(fd);
      continue;
    }
    a.fd = fd;
    a.at = static_cast<std::uint16_t>(at);
    if (moreOf(c, a.family, a.next)) {
      std::int64_t now = TransferLoop::nowNs();
      std::int64_t left = deadline == kNoDeadline ? 300'000'000'000 : deadline - now;
      a.gives = now + left / 2;
    }
    return;
  }
}

}  // namespace

bool startAttempts(ConnectAttempts& c, std::int64_t deadline, const SocketWatch& watch) {
  int first = c.address(0).addr.ss_family;
  int second = first == AF_INET6 ? AF_INET : AF_INET6;
  c.slot[0].family = first;
  c.slot[1].family = moreOf(c, second, 0) ? second : AF_UNSPEC;
  tryNext(c, 0, deadline, watch);
  if (c.slot[1].family != AF_UNSPEC) {
    if (c.slot[0].fd < 0) {
      tryNext(c, 1, deadline, watch);
    } else {
      c.secondAt = TransferLoop::nowNs() + kHappyEyeballsMs * 1000000;
    }
  }
  if (c.slot[0].fd < 0 && c.slot[1].fd < 0) return endAttempt(c, -1, 0, deadline, watch);
  return true;
}

bool endAttempt(ConnectAttempts& c, int i, int error, std::int64_t deadline,
                const SocketWatch& watch) {
  if (i >= 0) {
    Attempt& a = c.slot[i];
    if (a.fd >= 0) close(a.fd);
    a.fd = -1;
    if (error) c.lastError = error;
    tryNext(c, i, deadline, watch);
  }
  // The other family starts at once when the first has nothing going.
  Attempt& second = c.slot[1];
  if (c.slot[0].fd < 0 && second.family != AF_UNSPEC && !second.started) {
    c.secondAt = kNoDeadline;
    tryNext(c, 1, deadline, watch);
  }
  if (c.slot[0].fd >= 0 || second.fd >= 0) return true;
  c.secondAt = kNoDeadline;
  return false;
}

std::int64_t nextAttemptDue(const ConnectAttempts& c) {
  return std::min(c.secondAt, std::min(c.slot[0].gives, c.slot[1].gives));
}

bool runDueAttempts(ConnectAttempts& c, std::int64_t now, std::int64_t deadline,
                    const SocketWatch& watch) {
  if (c.secondAt <= now) {
    c.secondAt = kNoDeadline;
    tryNext(c, 1, deadline, watch);
  }
  for (int i = 0; i < 2; ++i) {
    Attempt& a = c.slot[i];
    if (a.fd >= 0 && a.gives <= now) {
      close(a.fd);
      a.fd = -1;
      tryNext(c, i, deadline, watch);
    }
  }
  if (c.slot[0].fd < 0 && c.slot[1].fd < 0) return endAttempt(c, -1, 0, deadline, watch);
  return true;
}

int takeConnection(ConnectAttempts& c, int i) {
  Attempt& a = c.slot[i];
  Attempt& other = c.slot[i ^ 1];
  if (other.fd >= 0) close(other.fd);
  other.fd = -1;
  int fd = a.fd;
  a.fd = -1;
  c.literal = c.address(a.at);  // what libcurl is pinned to if it takes over
  c.addresses.reset();
  c.secondAt = kNoDeadline;
  a.gives = other.gives = kNoDeadline;
  return fd;
}

void closeAttempts(ConnectAttempts& c) {
  for (Attempt& a : c.slot)
    if (a.fd >= 0) close(a.fd);
}

}  // namespace vetra
