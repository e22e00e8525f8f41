// The resolver's socket calls, made by us on c-ares's behalf so that its datagrams go
// in batches: the queries asked in one loop turn leave in one sendmmsg per socket when
// the turn's resolver work is done, and answers are read up to kBatch at a time with
// recvmmsg. Thousands of names mean two small datagrams each way per name; a system
// call for each of them cost more than the rest of the lookup.
#pragma once

#include <ares.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vetra {

class ResolverSockets {
 public:
  ResolverSockets();
  ~ResolverSockets();
  ResolverSockets(const ResolverSockets&) = delete;
  ResolverSockets& operator=(const ResolverSockets&) = delete;

  // From now on the channel's sockets are opened, written and read through us.
  void attach(ares_channel channel);
  // Sends the datagrams queued since the last call. A datagram the kernel will not
  // take now is dropped, as the network would drop it: its query is asked again on
  // its retry schedule.
  void flush();
  // Answers of `fd` read from the kernel and not handed to c-ares yet.
  bool holds(int fd) const { return fd == readFd_ && nextRead_ < readCount_; }

  static constexpr unsigned kBatch = 32;

 private:
  static ares_socket_t openSocket(int family, int type, int protocol, void* self);
  static int closeSocket(ares_socket_t fd, void* self);
  static int connectSocket(ares_socket_t fd, const sockaddr* to, ares_socklen_t length,
                           void* self);
  static ares_ssize_t receive(ares_socket_t fd, void* data, std::size_t length, int flags,
                              sockaddr* from, ares_socklen_t* fromLength, void* self);
  static ares_ssize_t send(ares_socket_t fd, const iovec* parts, int count, void* self);
  bool isDatagram(int fd) const;

  struct Queued {
    int fd;
    std::uint32_t at;      // in out_
    std::uint32_t length;
  };
  std::vector<int> datagram_;   // the channel's UDP sockets: one per name server
  std::vector<char> out_;       // the queued datagrams' bytes
  std::vector<Queued> queued_;  // in the order c-ares sent them

  // One read batch at a time: c-ares reads one socket until it is drained (see holds()).
  struct Slot;
  std::unique_ptr<Slot[]> slots_;
  int readFd_ = -1;
  unsigned readCount_ = 0;
  unsigned nextRead_ = 0;
};

}  // namespace vetra
