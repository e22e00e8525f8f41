// One event loop for many libcurl transfers: epoll for sockets, a timerfd for
// libcurl's timeouts, and a budget of file descriptors so that transfers wait for
// room instead of failing when the process runs out of them. It knows nothing about
// what the transfers fetch. One thread owns a loop; only the budget is shared.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vetra {

// A socket refused for want of descriptors or memory: the system's shortage, ours to
// retry, never the proxy's fault.
inline bool starvedBy(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// The descriptors every loop of the process may hold at once. Lock-free: loops on
// other threads reserve and release with atomics.
struct DescriptorBudget {
  int ceiling = 1;              // what the open-file limit leaves us
  std::atomic<int> limit{1};    // what may be held now: lowered on a shortage
  std::atomic<int> used{0};     // held by running transfers
  std::atomic<int> fixed{0};    // held by the loops' multi handles and resolvers

  // What one probe may hold at once: a host name's two connection attempts, one per
  // address family, racing; and beside it the loop's resolver sockets, held once the
  // loop resolves a name (kChannelWeight in resolve.cc).
  static constexpr int kProbeMost = 2;
  static constexpr int kProbeAside = 2;
  // What a loop holds of its own (epoll set, timer, wake-up eventfd), and a multi
  // handle's wake-up socket pair: every loop that runs libcurl has one.
  static constexpr int kLoopOwn = 3;
  static constexpr int kMultiWeight = 2;

  // Descriptors the open-file limit (raised to the hard limit first) leaves free now.
  static int spare();
  // Sizes the budget from what spare() says once `loops` loops are open. Call once,
  // before any loop runs. At a low limit the descriptors kept back shrink, down to what
  // one probe needs beside it: slower, but every probe gets its turn.
  void size(int loops);
  // Takes n for a transfer if they fit, or if no transfer holds any (someone must
  // make progress).
  bool reserve(int n);
  void release(int n) { used.fetch_sub(n, std::memory_order_relaxed); }
  // Takes n for good (a multi handle) if they fit.
  bool reserveFixed(int n);
  // The system refused a socket below our limit: hold no more than what is held now.
  void shortage();
  // A transfer got its sockets: let the limit grow back by one toward the ceiling.
  void recover();
};

// The loop's view of a transfer; the owner embeds it in its own record.
class TransferLoop;

struct Transfer {
  CURL* easy = nullptr;
  TransferLoop* loop = nullptr;  // the loop that runs it
  Transfer* prev = nullptr;  // the loop's list of running transfers
  Transfer* next = nullptr;
  std::uint16_t weight = 1;  // descriptors it may hold at once, reserved from the budget
  std::uint16_t multi = 0;   // which multi handle runs it
  // The system refused it a socket or a place in the epoll set: not the peer's fault.
  // Its owner decides whether that decided the transfer (see TransferLoop::shortage()).
  bool starved = false;
  bool unwatched = false;  // a socket of it could not join the epoll set: ended after the turn
};

class TransferLoop {
 public:
  // Called once per finished transfer, after it left its multi handle and gave its
  // descriptors back to the budget; never from inside libcurl. It may throw
  // (std::bad_alloc): the transfers finished after it are reported on a later turn.
  using DoneFn = void (*)(void* ctx, Transfer* t, CURLcode result);

  TransferLoop() = default;
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // Creates the epoll set and the timer, and raises the open-file limit to the hard
  // limit to size what is kept per socket number once: libcurl's callbacks allocate
  // nothing. Multi handles come as transfers need them. Returns false and fills *err
  // on failure.
  bool init(DoneFn onDone, void* ctx, DescriptorBudget* budget, std::string* err);

  // Reserves `weight` descriptors for a transfer about to be added; false: no room.
  bool reserve(int weight) { return budget_->reserve(weight); }
  void release(int weight) { budget_->release(weight); }
  // An owner's own socket is closed: its weight back, and the limit grows back toward
  // the ceiling unless the system refused it (as for a transfer).
  void giveBack(int weight, bool starved) {
    budget_->release(weight);
    if (!starved) budget_->recover();
  }

  // Starts a configured transfer whose weight is reserved. Returns false (and gives
  // the reservation back) if libcurl refuses it.
  bool add(Transfer* t);

  // Ends every running transfer now; each is reported done with CURLE_ABORTED_BY_CALLBACK,
  // but for those already done, which keep their results.
  void abortAll();

  // A starved transfer ended for want of what the system refused: run fewer at once.
  // A starved transfer that got what it came for anyway is no shortage.
  void shortage() { budget_->shortage(); }

  // Watches another descriptor for readability (a wake-up eventfd, an input pipe).
  // Returns false when it cannot be polled (a regular file: always readable anyway).
  bool watch(int fd);
  void unwatch(int fd);

  // Sockets of the owner's own, beside libcurl's: their events go to `onEvent` with the
  // tag given, and `onDue` is called once the time given to wakeAt() has come. Both may
  // throw (std::bad_alloc), like DoneFn.
  using EventFn = void (*)(void* ctx, void* tag, std::uint32_t events);
  using DueFn = void (*)(void* ctx);
  void setOwnHandlers(EventFn onEvent, DueFn onDue) {
    onOwnEvent_ = onEvent;
    onOwnDue_ = onDue;
  }
  // Edge-triggered for reading, writing and the peer's close: one registration per
  // socket for its whole life (closing the socket takes it out). False with errno set.
  bool watchOwn(int fd, void* tag);
  // The name resolver's sockets, level-triggered: their events go to `onEvent` with the
  // socket. Neither readable nor writable takes the socket out of the set.
  using ResolverFn = void (*)(void* ctx, int fd, std::uint32_t events);
  void setResolverHandler(ResolverFn onEvent) { onResolver_ = onEvent; }
  void watchResolver(int fd, bool readable, bool writable) noexcept;
  // Descriptors held for good by something of the loop's own (the resolver's sockets).
  void holdFixed(int n) { budget_->fixed.fetch_add(n, std::memory_order_relaxed); }
  // When onDue wants to be called, on CLOCK_MONOTONIC in ns (nowNs()); -1: never.
  void wakeAt(std::int64_t ns);
  static std::int64_t nowNs();

  // One turn: waits up to timeoutMs (-1: until something happens), lets libcurl act
  // on what happened and reports finished transfers. Returns true when the watched
  // descriptor is readable.
  bool pollOnce(int timeoutMs);

  std::size_t running() const { return running_; }
  // Descriptors held by the transfers of every loop.
  int heldByTransfers() const { return budget_->used.load(std::memory_order_relaxed); }

  // One multi handle and what the loop knows of it. libcurl closes a connection with
  // a scan over every connection group its multi handle holds, and each proxy is a
  // group of its own; a few hundred transfers per handle keep that scan short.
  struct Multi {
    TransferLoop* loop;
    std::uint16_t index;
    CURLM* handle;
    int transfers = 0;
    std::int64_t deadline = -1;  // when libcurl wants its timeout call, ns; -1: never
  };

 private:
  // libcurl's callbacks. An exception must never unwind through libcurl: it would
  // leave the multi handle "in a callback" for good, refusing every later call.
  static int onSocket(CURL* easy, curl_socket_t s, int what, void* multi,
                      void* socketp) noexcept;
  static int onTimerChange(CURLM* multi, long timeoutMs, void* multip) noexcept;
  static curl_socket_t openSocket(void* transfer, curlsocktype purpose,
                                  curl_sockaddr* addr) noexcept;
  static int closeSocket(void* loop, curl_socket_t s) noexcept;
  // True once for a socket number that closeSocket() closed: forgets it.
  bool closedHere(curl_socket_t s) noexcept;
  // True for a socket openSocket() opened and closeSocket() has not closed.
  bool openedHere(curl_socket_t s) const noexcept;
  // False for a number beyond the marks, which were sized from the open-file limit.
  static bool mark(std::vector<bool>& set, curl_socket_t s, bool on) noexcept;
  // A transfer of `easy` lost a socket's watch: it is ended after this turn.
  void markUnwatched(CURL* easy) noexcept;
  Multi* pickMulti();
  void onTimer();
  void armTimer() noexcept;
  void reportDone();
  void finishCollected();
  void finish(Transfer* t, CURLcode result);

  std::vector<std::unique_ptr<Multi>> multis_;
  std::size_t nextMulti_ = 0;
  int epfd_ = -1;
  int timerfd_ = -1;
  std::int64_t armedAt_ = -1;  // deadline the timerfd holds, ns on CLOCK_MONOTONIC
  std::int64_t ownDue_ = -1;   // see wakeAt()
  EventFn onOwnEvent_ = nullptr;
  DueFn onOwnDue_ = nullptr;
  ResolverFn onResolver_ = nullptr;
  int watched_ = -1;
  DoneFn onDone_ = nullptr;
  void* ctx_ = nullptr;
  DescriptorBudget* budget_ = nullptr;
  std::size_t running_ = 0;
  Transfer* first_ = nullptr;
  std::vector<std::pair<Transfer*, CURLcode>> finished_;  // reused by reportDone
  std::size_t finishedUpTo_ = 0;  // finished_[0..] reported so far
  std::size_t unwatched_ = 0;     // running transfers marked unwatched
  std::vector<bool> closed_;  // socket numbers closeSocket() closed, by number
  std::vector<bool> opened_;  // socket numbers openSocket() opened and not yet closed
};

}  // namespace vetra
