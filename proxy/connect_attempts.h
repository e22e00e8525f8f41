// Connection attempts to a proxy's addresses, as libcurl 7.88 makes them to a name's:
// the family of the first address in the list goes first, its addresses one after the
// other; the other family starts kHappyEyeballsMs later, or at once when the first has
// none left, and the first connection made wins. An attempt with more addresses of its
// family behind it gets half the time left before the next one is tried instead of it;
// a refusal moves on at once. An IP literal is a list of one. What the connection is
// for is the caller's: these functions open, connect and close sockets, and say whether
// any attempt is still going and when they next want the clock.
#pragma once

#include <sys/socket.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "resolve.h"

namespace vetra {

// "Never", on the loop's clock (TransferLoop::nowNs()).
inline constexpr std::int64_t kNoDeadline = INT64_MAX;

// One connection attempt: an IP literal has one; a name has one per address family at
// most at a time, as libcurl races them.
struct Attempt {
  int fd = -1;
  int family = AF_UNSPEC;  // AF_UNSPEC: none of this family
  std::uint16_t next = 0;  // the next address of the list to look at
  std::uint16_t at = 0;    // the address being tried
  std::int64_t gives = kNoDeadline;  // when the next address is tried instead, ns
  bool started = false;
};

struct ConnectAttempts {
  int lastError = 0;     // of the last attempt that failed
  int starvedError = 0;  // an attempt was refused a socket or its watch
  std::uint16_t port = 0;
  std::int64_t secondAt = kNoDeadline;  // when the second family starts
  Address literal{};    // an IP literal's address; once connected, the one connected to
  std::shared_ptr<const AddressList> addresses;  // a name's, which come without the port
  Attempt slot[2];

  std::size_t count() const { return addresses ? addresses->size() : 1; }
  const Address& address(std::size_t i) const { return addresses ? (*addresses)[i] : literal; }
};

// Puts an attempt's new socket where its events are seen: fn(ctx, owner, fd, attempt)
// returns false (errno set) when there is no room for it, which makes the attempt starved
// rather than failed.
struct SocketWatch {
  bool (*fn)(void* ctx, void* owner, int fd, int attempt);
  void* ctx;
  void* owner;
};

// The three functions that move the attempts on return false once none is left going:
// the connection failed with lastError (ECONNREFUSED when none was seen), or, when
// starvedError is set, for want of what the system refused. `deadline` is the whole
// connection's, on the loop's clock.

// The first attempts.
bool startAttempts(ConnectAttempts& c, std::int64_t deadline, const SocketWatch& watch);
// Attempt `i` ended without a connection (-1: none could start), with `error` (0: none
// known): the next address, the other family, or the end.
bool endAttempt(ConnectAttempts& c, int i, int error, std::int64_t deadline,
                const SocketWatch& watch);
// The time nextAttemptDue() gave has come (`now`): an attempt gives way to the next
// address, or the second family starts.
bool runDueAttempts(ConnectAttempts& c, std::int64_t now, std::int64_t deadline,
                    const SocketWatch& watch);
// When runDueAttempts() wants to run; kNoDeadline: never.
std::int64_t nextAttemptDue(const ConnectAttempts& c);

// Attempt `i` connected and wins: the other is closed and no attempt is due any more.
// Returns its socket; `literal` is now the address connected to.
int takeConnection(ConnectAttempts& c, int i);
// Closes the attempts' sockets.
void closeAttempts(ConnectAttempts& c);

}  // namespace vetra
