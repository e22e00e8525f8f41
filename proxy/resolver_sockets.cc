#include "resolver_sockets.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace vetra {

// One answer as recvmmsg leaves it; as large as c-ares's own read buffer, so that an
// answer is never cut shorter than c-ares would have read it.
struct ResolverSockets::Slot {
  char data[4097];
  sockaddr_storage from;
  socklen_t fromLength;
  unsigned length;
  iovec part;
};

ResolverSockets::ResolverSockets() = default;
ResolverSockets::~ResolverSockets() = default;

void ResolverSockets::attach(ares_channel channel) {
  // c-ares keeps the pointer: the table lives as long as the program.
  static const ares_socket_functions functions = {openSocket, closeSocket, connectSocket,
                                                  receive, send};
  ares_set_socket_functions(channel, &functions, this);
}

// What c-ares would do to a socket it opened itself (it leaves ours alone): not
// blocking, closed on exec, and no Nagle delay on TCP.
ares_socket_t ResolverSockets::openSocket(int family, int type, int protocol, void* self) {
  int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return ARES_SOCKET_BAD;
  auto* s = static_cast<ResolverSockets*>(self);
  if (type == SOCK_STREAM) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }
  try {
    s->datagram_.push_back(fd);
  } catch (...) {
    close(fd);
    errno = ENOMEM;
    return ARES_SOCKET_BAD;
  }
  return fd;
}

int ResolverSockets::closeSocket(ares_socket_t fd, void* self) {
  auto* s = static_cast<ResolverSockets*>(self);
  auto& d = s->datagram_;
  d.erase(std::remove(d.begin(), d.end(), fd), d.end());
  // What was queued for it or read from it belongs to a socket that is gone; its
  // number may come back with the next socket.
  auto& q = s->queued_;
  q.erase(std::remove_if(q.begin(), q.end(), [fd](const Queued& x) { return x.fd == fd; }),
          q.end());
  if (s->readFd_ == fd) s->readFd_ = -1, s->readCount_ = s->nextRead_ = 0;
  return close(fd);
}

int ResolverSockets::connectSocket(ares_socket_t fd, const sockaddr* to, ares_socklen_t length,
                                   void*) {
  return connect(fd, to, length);
}

bool ResolverSockets::isDatagram(int fd) const {
  return std::find(datagram_.begin(), datagram_.end(), fd) != datagram_.end();
}

ares_ssize_t ResolverSockets::send(ares_socket_t fd, const iovec* parts, int count, void* self) {
  auto* s = static_cast<ResolverSockets*>(self);
  if (!s->isDatagram(fd)) return writev(fd, parts, count);
  std::size_t length = 0;
  for (int i = 0; i < count; ++i) length += parts[i].iov_len;
  try {
    auto at = static_cast<std::uint32_t>(s->out_.size());
    for (int i = 0; i < count; ++i) {
      const char* p = static_cast<const char*>(parts[i].iov_base);
      s->out_.insert(s->out_.end(), p, p + parts[i].iov_len);
    }
    s->queued_.push_back({fd, at, static_cast<std::uint32_t>(length)});
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
  return static_cast<ares_ssize_t>(length);
}

void ResolverSockets::flush() {
  if (queued_.empty()) return;
  mmsghdr headers[kBatch];
  iovec parts[kBatch];
  std::size_t from = 0;
  while (from < queued_.size()) {
    // Consecutive datagrams of one socket, a batch at a time.
    int fd = queued_[from].fd;
    unsigned n = 0;
    while (n < kBatch && from + n < queued_.size() && queued_[from + n].fd == fd) {
      const Queued& q = queued_[from + n];
      parts[n] = {out_.data() + q.at, q.length};
      headers[n] = {};
      headers[n].msg_hdr.msg_iov = &parts[n];
      headers[n].msg_hdr.msg_iovlen = 1;
      ++n;
    }
    unsigned sent = 0;
    while (sent < n) {
      int r = sendmmsg(fd, headers + sent, n - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r > 0) {
        sent += static_cast<unsigned>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        ++sent;  // this one is lost; the rest may still go
      }
    }
    from += n;
  }
  queued_.clear();
  out_.clear();
}

ares_ssize_t ResolverSockets::receive(ares_socket_t fd, void* data, std::size_t length,
                                      int flags, sockaddr* from, ares_socklen_t* fromLength,
                                      void* self) {
  auto* s = static_cast<ResolverSockets*>(self);
  if (!s->isDatagram(fd)) return recvfrom(fd, data, length, flags, from, fromLength);
  if (s->readFd_ != fd || s->nextRead_ == s->readCount_) {
    if (!s->slots_) {
      s->slots_.reset(new (std::nothrow) Slot[kBatch]);
      if (!s->slots_) return recvfrom(fd, data, length, flags, from, fromLength);
    }
    mmsghdr headers[kBatch];
    for (unsigned i = 0; i < kBatch; ++i) {
      Slot& slot = s->slots_[i];
      slot.part = {slot.data, sizeof slot.data};
      headers[i] = {};
      headers[i].msg_hdr.msg_name = &slot.from;
      headers[i].msg_hdr.msg_namelen = sizeof slot.from;
      headers[i].msg_hdr.msg_iov = &slot.part;
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    int r = recvmmsg(fd, headers, kBatch, flags | MSG_DONTWAIT, nullptr);
    s->readFd_ = fd;
    s->nextRead_ = s->readCount_ = 0;
    if (r <= 0) return r;
    for (int i = 0; i < r; ++i) {
      s->slots_[i].length = headers[i].msg_len;
      s->slots_[i].fromLength = headers[i].msg_hdr.msg_namelen;
    }
    s->readCount_ = static_cast<unsigned>(r);
  }
  const Slot& slot = s->slots_[s->nextRead_++];
  std::size_t got = std::min<std::size_t>(slot.length, length);
  std::memcpy(data, slot.data, got);
  if (from && fromLength) {
    std::memcpy(from, &slot.from, std::min<socklen_t>(slot.fromLength, *fromLength));
    *fromLength = slot.fromLength;
  }
  return static_cast<ares_ssize_t>(got);
}

}  // namespace vetra
