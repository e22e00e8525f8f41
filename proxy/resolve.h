// Host names of proxies, looked up on the loop that probes them: one c-ares channel per
// loop, its sockets on the loop's epoll set and its timeouts on the loop's timer, no
// thread per lookup. The system's resolver setup is read as getaddrinfo reads it
// (/etc/hosts first, then /etc/resolv.conf's servers, search list and ndots); the hosts
// file is read once per loop rather than once per name, and the retry schedule is ours,
// fitted to the probes' time limit. Lookups are paced (a bound
// on those outstanding) and shared (one per distinct name in flight).
#pragma once

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "resolver_sockets.h"

namespace vetra {

class TransferLoop;

// The addresses a name resolved to, in the order to try them; the port is the prober's.
struct Address {
  sockaddr_storage addr;
  socklen_t length;
};
using AddressList = std::vector<Address>;

enum class Resolved : std::uint8_t {
  Addresses,  // see Answer::addresses
  NotFound,   // no such name, no address, or the server said no (an error answer)
  TimedOut,   // no server answered
  Failed,     // out of memory, or the channel is gone
};

struct Answer {
  Resolved status = Resolved::Failed;
  std::shared_ptr<const AddressList> addresses;  // with Addresses: never empty
};

class Resolver {
 public:
  struct Lookup;
  // What waits for a name; the owner embeds it in its probe record.
  struct Waiter {
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    Lookup* lookup = nullptr;  // null: waits for nothing
  };
  // The waiter's lookup went to the name servers (or the hosts file): its time starts.
  using AskedFn = void (*)(void* ctx, Waiter* w);
  // The answer, once per waiter; the waiter waits for nothing any more. May throw
  // (std::bad_alloc): the waiters not told yet are told on a later turn.
  using AnsweredFn = void (*)(void* ctx, Waiter* w, const Answer& answer);

  Resolver() = default;
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Reads the system's setup and opens the channel; `limitNs` is the probes' time limit
  // (zero or less: none), which the retry schedule is fitted to. False with *err filled.
  bool init(TransferLoop* loop, std::int64_t limitNs, AskedFn asked, AnsweredFn answered,
            void* ctx, std::string* err);

  // `w` waits for `name`'s addresses, sharing a lookup of the same name in flight.
  void lookup(std::string_view name, Waiter* w);
  // `w` no longer waits (its probe ended). A lookup nobody waits for any more is not
  // asked; one asked runs out on its own.
  void forget(Waiter* w);

  // The loop's events for a socket of the channel, and its timer.
  void onSocket(int fd, std::uint32_t events);
  void onDue();
  // When onDue() wants to run, ns on the loop's clock; -1: nothing pending.
  std::int64_t due() const;

  std::size_t outstanding() const { return asked_; }
  // The retry schedule for a limit and a count of servers; see resolve.cc.
  static int firstTimeoutMs(std::int64_t limitNs, int servers);
  static constexpr int kTries = 5;

 private:
  // The hosts file's addresses for `name`, in the file's order; false when it has none.
  bool fromHosts(const std::string& name, Answer* answer) const;
  void readHosts();
  static void onSockState(void* self, ares_socket_t fd, int readable, int writable);
  static void onAnswer(void* lookup, int status, int timeouts, ares_addrinfo* result);
  void askWaiting();
  void tellAnswered();
  void finish(Lookup* l);

  TransferLoop* loop_ = nullptr;
  ares_channel channel_ = nullptr;
  ResolverSockets sockets_;  // the channel's sockets, batched
  int family_ = AF_UNSPEC;
  AskedFn askedFn_ = nullptr;
  AnsweredFn answeredFn_ = nullptr;
  void* ctx_ = nullptr;
  std::unordered_map<std::string, Lookup*> byName_;  // not yet answered
  // The hosts file, read once: name in lower case -> its addresses.
  std::unordered_map<std::string, std::shared_ptr<AddressList>> hosts_;
  std::deque<Lookup*> waiting_;   // not asked yet, for want of room
  std::deque<Lookup*> young_;     // asked within their first try's wait, unanswered
  std::int64_t firstWaitNs_ = 1000000000;  // that wait (no limit: a second)
  std::vector<Lookup*> answered_;  // answered, waiters not told yet
  std::size_t asked_ = 0;          // asked and not answered
  bool holdsDescriptors_ = false;
  bool destroying_ = false;
};

}  // namespace vetra
