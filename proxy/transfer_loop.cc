#include "transfer_loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>


namespace vetra {

namespace {

// Transfers per multi handle before the loop opens another one.
constexpr int kTransfersPerMulti = 256;

constexpr int kMultiWeight = DescriptorBudget::kMultiWeight;

// Descriptors kept back for what opens while probes run besides their sockets (the
// resolver's brief sockets that order a name's addresses); everything of our own
// is open, and counted, when the budget is sized. The ad feed comes after the probes.
constexpr int kReserve = 8;

// epoll data: the descriptor, and which multi handle's socket it is (0: the loop's own).
std::uint64_t tag(int fd, std::size_t multi) {
  return (static_cast<std::uint64_t>(multi) << 32) | static_cast<std::uint32_t>(fd);
}

// The owner's own sockets: a pointer never has the top bit set, a multi tag never does.
constexpr std::uint64_t kOwnTag = std::uint64_t{1} << 63;
// The resolver's sockets: the descriptor below this bit.
constexpr std::uint64_t kResolverTag = std::uint64_t{1} << 62;

int countOpenFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory stream itself
  }
  // No descriptor left to read the directory with (or no /proc): each number is asked.
  rlimit rl{};
  int top = 65536;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536) top = static_cast<int>(rl.rlim_cur);
  for (int fd = 0; fd < top; ++fd) n += fcntl(fd, F_GETFD) >= 0;
  return n;
}

// The soft limit may be raised to the hard one without privileges; probes waiting
// for descriptors are the one thing that slows a big run down.
int raiseFdLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur > INT_MAX ? INT_MAX : static_cast<int>(rl.rlim_cur);
}

}  // namespace

namespace {
// When a wait of `ms` milliseconds from `now` ends, in ns; libcurl's whole-request limit
// may be near the largest duration accepted, which would run past the clock's range.
std::int64_t deadlineAfter(std::int64_t now, long ms) {
  std::int64_t ns, at;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(ms), std::int64_t{1000000}, &ns) ||
      __builtin_add_overflow(now, ns, &at))
    return INT64_MAX;
  return at;
}
}  // namespace

std::int64_t TransferLoop::nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int DescriptorBudget::spare() { return raiseFdLimit() - countOpenFds(); }

void DescriptorBudget::size(int loops) {
  int room = spare();
  // Enough for every loop's multi handle and the largest probe comes first; the rest
  // of the reserve only where the limit allows it.
  int keep = std::clamp(room - (kMultiWeight * loops + kProbeMost), kProbeAside, kReserve);
  ceiling = std::max(room - keep, 1);
  limit.store(ceiling);
}

bool DescriptorBudget::reserve(int n) {
  int u = used.load(std::memory_order_relaxed);
  for (;;) {
    int room = limit.load(std::memory_order_relaxed) - fixed.load(std::memory_order_relaxed);
    if (u != 0 && u + n > room) return false;
    if (used.compare_exchange_weak(u, u + n, std::memory_order_relaxed)) return true;
  }
}

bool DescriptorBudget::reserveFixed(int n) {
  int f = fixed.load(std::memory_order_relaxed);
  for (;;) {
    int room = limit.load(std::memory_order_relaxed) - used.load(std::memory_order_relaxed);
    if (f + n > room) return false;
    if (fixed.compare_exchange_weak(f, f + n, std::memory_order_relaxed)) return true;
  }
}

void DescriptorBudget::shortage() {
  int held = used.load(std::memory_order_relaxed) + fixed.load(std::memory_order_relaxed);
  limit.store(held > 1 ? held : 1, std::memory_order_relaxed);
}

void DescriptorBudget::recover() {
  int l = limit.load(std::memory_order_relaxed);
  while (l < ceiling && !limit.compare_exchange_weak(l, l + 1, std::memory_order_relaxed)) {
  }
}

TransferLoop::~TransferLoop() {
  for (auto& m : multis_) {
    curl_multi_cleanup(m->handle);
    budget_->fixed.fetch_sub(kMultiWeight, std::memory_order_relaxed);
  }
  if (timerfd_ >= 0) close(timerfd_);
  if (epfd_ >= 0) close(epfd_);
}

bool TransferLoop::init(DoneFn onDone, void* ctx, DescriptorBudget* budget, std::string* err) {
  onDone_ = onDone;
  ctx_ = ctx;
  budget_ = budget;
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  timerfd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tag(timerfd_, 0);
  if (epfd_ < 0 || timerfd_ < 0 || epoll_ctl(epfd_, EPOLL_CTL_ADD, timerfd_, &ev) != 0) {
    *err = std::string("event loop: ") + std::strerror(errno);
    return false;
  }
  // Socket numbers stay below the open-file limit. Marks sized once, here, are marks
  // that no callback of libcurl's has to grow.
  auto numbers = static_cast<std::size_t>(raiseFdLimit());
  try {
    opened_.assign(numbers, false);
    closed_.assign(numbers, false);
  } catch (const std::bad_alloc&) {
    *err = "event loop: out of memory";
    return false;
  }
  return true;
}

// The first multi handle with room, or a new one while the budget allows it; a full
// one otherwise (a longer scan beats a probe that waits). Never throws.
TransferLoop::Multi* TransferLoop::pickMulti() {
  for (std::size_t tried = 0; tried < multis_.size(); ++tried) {
    Multi* m = multis_[nextMulti_].get();
    if (m->transfers < kTransfersPerMulti) return m;
    nextMulti_ = (nextMulti_ + 1) % multis_.size();
  }
  bool room = multis_.size() < 0xffff && budget_->reserveFixed(kMultiWeight);
  if (!room && multis_.empty()) {  // without one the loop can run nothing at all
    budget_->fixed.fetch_add(kMultiWeight, std::memory_order_relaxed);
    room = true;
  }
  if (room) {
    // Room for the record first: once libcurl made the handle, nothing may throw and
    // leak it. Out of memory, the loop makes do with the handles it has.
    auto index = static_cast<std::uint16_t>(multis_.size());
    std::unique_ptr<Multi> made;
    try {
      multis_.reserve(multis_.size() + 1);
      made = std::make_unique<Multi>(Multi{this, index, nullptr});
    } catch (const std::bad_alloc&) {
    }
    CURLM* handle = made ? curl_multi_init() : nullptr;
    if (!handle) {
      budget_->fixed.fetch_sub(kMultiWeight, std::memory_order_relaxed);
    } else {
      made->handle = handle;
      multis_.push_back(std::move(made));
      Multi* m = multis_.back().get();
      curl_multi_setopt(handle, CURLMOPT_SOCKETFUNCTION, onSocket);
      curl_multi_setopt(handle, CURLMOPT_SOCKETDATA, m);
      curl_multi_setopt(handle, CURLMOPT_TIMERFUNCTION, onTimerChange);
      curl_multi_setopt(handle, CURLMOPT_TIMERDATA, m);
      nextMulti_ = index;
      return m;
    }
  }
  if (multis_.empty()) return nullptr;
  Multi* m = multis_[nextMulti_].get();
  nextMulti_ = (nextMulti_ + 1) % multis_.size();
  return m;
}

bool TransferLoop::add(Transfer* t) {
  Multi* m = pickMulti();
  if (!m) {
    budget_->release(t->weight);
    return false;
  }
  t->multi = m->index;
  t->loop = this;
  curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETDATA, t);
  curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
  curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, this);
  if (curl_multi_add_handle(m->handle, t->easy) != CURLM_OK) {
    budget_->release(t->weight);
    return false;
  }
  ++m->transfers;
  ++running_;
  t->next = first_;
  if (first_) first_->prev = t;
  first_ = t;
  return true;
}

void TransferLoop::abortAll() {
  finishCollected();
  while (Transfer* t = first_) finish(t, CURLE_ABORTED_BY_CALLBACK);
}

bool TransferLoop::watch(int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tag(fd, 0);
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  watched_ = fd;
  return true;
}

void TransferLoop::unwatch(int fd) {
  if (watched_ != fd) return;
  epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  watched_ = -1;
}

bool TransferLoop::watchOwn(int fd, void* tag) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = reinterpret_cast<std::uintptr_t>(tag) | kOwnTag;
  return epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void TransferLoop::watchResolver(int fd, bool readable, bool writable) noexcept {
  if (!readable && !writable) {
    epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    return;
  }
  epoll_event ev{};
  ev.events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
  ev.data.u64 = static_cast<std::uint32_t>(fd) | kResolverTag;
  if (epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT)
    epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
}

void TransferLoop::wakeAt(std::int64_t ns) {
  ownDue_ = ns;
  armTimer();
}

bool TransferLoop::pollOnce(int timeoutMs) {
  epoll_event events[512];
  // A transfer marked unwatched outside a turn must not wait for one.
  int n = epoll_wait(epfd_, events, 512, unwatched_ > 0 ? 0 : timeoutMs);
  bool watchedReady = false;
  for (int i = 0; i < n; ++i) {
    std::uint64_t data = events[i].data.u64;
    uint32_t ev = events[i].events;
    if (data & kOwnTag) {
      onOwnEvent_(ctx_, reinterpret_cast<void*>(data & ~kOwnTag), ev);
      continue;
    }
    if (data & kResolverTag) {
      onResolver_(ctx_, static_cast<int>(data & 0xffffffff), ev);
      continue;
    }
    int fd = static_cast<int>(data & 0xffffffff);
    std::size_t multi = data >> 32;
    if (multi == 0 && fd == timerfd_) {
      onTimer();
    } else if (multi == 0) {
      watchedReady = watchedReady || fd == watched_;
    } else {
      int mask = 0;
      if (ev & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) mask |= CURL_CSELECT_IN;
      if (ev & EPOLLOUT) mask |= CURL_CSELECT_OUT;
      if (ev & EPOLLERR) mask |= CURL_CSELECT_ERR;
      int stillRunning = 0;
      curl_multi_socket_action(multis_[multi - 1]->handle, fd, mask, &stillRunning);
    }
  }
  reportDone();
  return watchedReady;
}

void TransferLoop::onTimer() {
  uint64_t expirations;
  (void)!read(timerfd_, &expirations, sizeof expirations);
  armedAt_ = -1;
  std::int64_t now = nowNs();
  for (auto& m : multis_) {
    if (m->deadline < 0 || m->deadline > now) continue;
    m->deadline = -1;  // libcurl sets the next one from inside the call...
    int stillRunning = 0;
    curl_multi_socket_action(m->handle, CURL_SOCKET_TIMEOUT, 0, &stillRunning);
    // ...except when it is the deadline it reported last: the timer may fire up to a
    // millisecond early (libcurl rounds down), find nothing due, and stay silent.
    // Without asking, that multi handle would sleep until its next socket event.
    long ms = -1;
    if (m->deadline < 0 && curl_multi_timeout(m->handle, &ms) == CURLM_OK && ms >= 0)
      m->deadline = deadlineAfter(now, ms);
  }
  if (ownDue_ >= 0 && ownDue_ <= now) {
    ownDue_ = -1;  // the owner sets the next one from inside the call
    onOwnDue_(ctx_);
  }
  armTimer();
}

// Arms the timerfd for the earliest deadline. A syscall only when that is sooner
// than what the timer already holds: firing early costs one idle scan, while
// re-arming on every new transfer would cost a syscall each.
void TransferLoop::armTimer() noexcept {
  std::int64_t earliest = -1;
  for (auto& m : multis_)
    if (m->deadline >= 0 && (earliest < 0 || m->deadline < earliest)) earliest = m->deadline;
  if (ownDue_ >= 0 && (earliest < 0 || ownDue_ < earliest)) earliest = ownDue_;
  if (earliest < 0 || (armedAt_ >= 0 && armedAt_ <= earliest)) return;
  armedAt_ = earliest;
  itimerspec its{};
  // A zero value would disarm the timer; a deadline is never zero on this clock.
  its.it_value.tv_sec = earliest / 1000000000;
  its.it_value.tv_nsec = earliest % 1000000000;
  timerfd_settime(timerfd_, TFD_TIMER_ABSTIME, &its, nullptr);
}

// Message data dies with curl_multi_remove_handle(): take what is needed first. All
// messages are taken before any handle is removed, because a removal scans the
// messages still queued.
void TransferLoop::reportDone() {
  // A message read is gone from libcurl: room for one per transfer comes first.
  finished_.reserve(finished_.size() + running_);
  for (auto& m : multis_) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m->handle, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      // Done all the same (another address answered): its own result stands.
      if (t->unwatched) {
        t->unwatched = false;
        --unwatched_;
      }
      finished_.push_back({t, msg->data.result});
    }
  }
  // Those that lost a socket's watch end as if the system had refused them the socket.
  for (Transfer* t = first_; unwatched_ > 0 && t; t = t->next) {
    if (!t->unwatched) continue;
    t->unwatched = false;
    --unwatched_;
    finished_.push_back({t, CURLE_COULDNT_CONNECT});
  }
  finishCollected();
}

// One at a time, so that an owner that throws leaves the rest for the next call and
// none is finished twice.
void TransferLoop::finishCollected() {
  while (finishedUpTo_ < finished_.size()) {
    auto [t, result] = finished_[finishedUpTo_++];
    finish(t, result);
  }
  finished_.clear();
  finishedUpTo_ = 0;
}

void TransferLoop::finish(Transfer* t, CURLcode result) {
  Multi* m = multis_[t->multi].get();
  curl_multi_remove_handle(m->handle, t->easy);
  --m->transfers;
  budget_->release(t->weight);
  --running_;
  if (t->prev) t->prev->next = t->next;
  else first_ = t->next;
  if (t->next) t->next->prev = t->prev;
  t->prev = t->next = nullptr;
  if (t->unwatched) {  // aborted before its turn ended
    t->unwatched = false;
    --unwatched_;
  }
  // The limit we sized the budget from was not the whole story (another process
  // shares a system-wide table, say): the owner of a starved transfer runs fewer at
  // once (shortage()), and the limit grows back one transfer at a time once sockets
  // come again.
  if (!t->starved) budget_->recover();
  onDone_(ctx_, t, result);
}

// CURLMOPT_SOCKETFUNCTION
int TransferLoop::onSocket(CURL* easy, curl_socket_t s, int what, void* multip,
                           void* socketp) noexcept {
  auto* m = static_cast<Multi*>(multip);
  int epfd = m->loop->epfd_;
  if (what == CURL_POLL_REMOVE) {
    // Our probes' sockets leave the epoll set in closeSocket(); a removal reported for
    // one of them may come after libcurl closed it, when the number may already
    // belong to a socket of another loop. Only libcurl's own sockets are taken out here.
    if (!m->loop->openedHere(s) && !m->loop->closedHere(s))
      epoll_ctl(epfd, EPOLL_CTL_DEL, s, nullptr);
    curl_multi_assign(m->handle, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.data.u64 = tag(s, m->index + 1u);
  if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
  if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
  int rc;
  if (socketp) {
    rc = epoll_ctl(epfd, EPOLL_CTL_MOD, s, &ev);
  } else {
    // One of our sockets that libcurl reported removed while it stayed open is still
    // in the set (see above): it only needs its events changed.
    rc = epoll_ctl(epfd, EPOLL_CTL_ADD, s, &ev);
    if (rc != 0 && errno == EEXIST) rc = epoll_ctl(epfd, EPOLL_CTL_MOD, s, &ev);
    if (rc == 0) curl_multi_assign(m->handle, s, m);  // any non-null mark: "known"
  }
  // No room in the set (ENOSPC at fs.epoll.max_user_watches, ENOMEM): the transfer
  // would wait for events that never come, for ever without a time limit.
  if (rc != 0) m->loop->markUnwatched(easy);
  return 0;
}

// The transfer cannot be removed from inside libcurl's callback: it is marked, and
// reportDone() ends it once libcurl has returned, as starved.
void TransferLoop::markUnwatched(CURL* easy) noexcept {
  Transfer* t = nullptr;
  if (easy) curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
  if (!t || t->loop != this || t->unwatched) return;
  t->unwatched = t->starved = true;
  ++unwatched_;
}

// CURLMOPT_TIMERFUNCTION
int TransferLoop::onTimerChange(CURLM*, long timeoutMs, void* multip) noexcept {
  auto* m = static_cast<Multi*>(multip);
  m->deadline = timeoutMs < 0 ? -1 : deadlineAfter(nowNs(), timeoutMs);
  m->loop->armTimer();
  return 0;
}

// CURLOPT_CLOSESOCKETFUNCTION. Closing takes the socket out of our epoll set, as
// nothing else holds it open. libcurl may report the socket removed only after it is
// closed (a transfer ended early), when another loop's new socket may already carry
// the same number: the marks tell onSocket() to leave that number alone.
int TransferLoop::closeSocket(void* loopp, curl_socket_t s) noexcept {
  auto* loop = static_cast<TransferLoop*>(loopp);
  mark(loop->opened_, s, false);
  mark(loop->closed_, s, true);
  return close(s);
}

bool TransferLoop::mark(std::vector<bool>& set, curl_socket_t s, bool on) noexcept {
  if (s < 0 || static_cast<std::size_t>(s) >= set.size()) return false;
  set[s] = on;
  return true;
}

bool TransferLoop::openedHere(curl_socket_t s) const noexcept {
  return s >= 0 && static_cast<std::size_t>(s) < opened_.size() && opened_[s];
}

bool TransferLoop::closedHere(curl_socket_t s) noexcept {
  if (s < 0 || static_cast<std::size_t>(s) >= closed_.size() || !closed_[s]) return false;
  closed_[s] = false;
  return true;
}

// CURLOPT_OPENSOCKETFUNCTION: a refusal for lack of descriptors marks the transfer,
// so its owner can run it again later instead of blaming the peer.
curl_socket_t TransferLoop::openSocket(void* transfer, curlsocktype,
                                       curl_sockaddr* addr) noexcept {
  auto* t = static_cast<Transfer*>(transfer);
  int s = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (s >= 0 && !mark(t->loop->opened_, s, true)) {
    // Beyond the limit the marks were sized from: someone raised it under us
    // (prlimit). Refused as the system refuses one past the limit.
    close(s);
    s = -1;
    errno = EMFILE;
  }
  if (s >= 0) t->loop->closedHere(s);  // a number this loop closed before is new again
  if (s < 0 && starvedBy(errno)) t->starved = true;
  return s < 0 ? CURL_SOCKET_BAD : s;
}

}  // namespace vetra
