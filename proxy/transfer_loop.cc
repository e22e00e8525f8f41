#include "transfer_loop.h"

#include <dirent.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "interrupt.h"

namespace vetra {

namespace {

constexpr std::size_t kShards = 32;

// Descriptors kept back for what is not a probe: stdio, the two files and the ad
// feed after the run; the loop's own are counted when the budget is set.
constexpr int kReserve = 32;

// epoll data: the descriptor, and which shard's socket it is (0: the loop's own).
std::uint64_t tag(int fd, std::size_t shard) {
  return (static_cast<std::uint64_t>(shard) << 32) | static_cast<std::uint32_t>(fd);
}

std::int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int countOpenFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    --n;  // the directory stream itself
  }
  return n > 0 ? n : 16;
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

TransferLoop::~TransferLoop() {
  for (auto& s : shards_) curl_multi_cleanup(s->multi);
  if (timerfd_ >= 0) close(timerfd_);
  if (epfd_ >= 0) close(epfd_);
}

bool TransferLoop::init(DoneFn onDone, void* ctx, std::string* err) {
  onDone_ = onDone;
  ctx_ = ctx;
  int limit = raiseFdLimit();
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  timerfd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tag(timerfd_, 0);
  if (epfd_ < 0 || timerfd_ < 0 || epoll_ctl(epfd_, EPOLL_CTL_ADD, timerfd_, &ev) != 0) {
    *err = std::string("event loop: ") + std::strerror(errno);
    return false;
  }
  for (std::size_t i = 0; i < kShards; ++i) {
    CURLM* multi = curl_multi_init();
    if (!multi) {
      *err = "event loop: cannot create a multi handle";
      return false;
    }
    shards_.push_back(std::make_unique<Shard>(Shard{this, static_cast<std::uint16_t>(i), multi}));
    Shard* s = shards_.back().get();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, s);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, onTimerChange);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, s);
  }
  budget_ = limit - countOpenFds() - kReserve;
  if (budget_ < 1) budget_ = 1;
  return true;
}

bool TransferLoop::add(Transfer* t) {
  t->shard = static_cast<std::uint16_t>(nextShard_);
  nextShard_ = (nextShard_ + 1) % shards_.size();
  curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETDATA, t);
  if (curl_multi_add_handle(shards_[t->shard]->multi, t->easy) != CURLM_OK) return false;
  used_ += t->weight;
  ++running_;
  t->next = first_;
  if (first_) first_->prev = t;
  first_ = t;
  return true;
}

void TransferLoop::abortAll() {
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

bool TransferLoop::pollOnce(int timeoutMs) {
  epoll_event events[512];
  int n = epoll_pwait(epfd_, events, 512, timeoutMs, interruptWaitMask());
  bool watchedReady = false;
  for (int i = 0; i < n; ++i) {
    int fd = static_cast<int>(events[i].data.u64 & 0xffffffff);
    std::size_t shard = events[i].data.u64 >> 32;
    uint32_t ev = events[i].events;
    if (shard == 0 && fd == timerfd_) {
      onTimer();
    } else if (shard == 0) {
      watchedReady = watchedReady || fd == watched_;
    } else {
      int mask = 0;
      if (ev & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) mask |= CURL_CSELECT_IN;
      if (ev & EPOLLOUT) mask |= CURL_CSELECT_OUT;
      if (ev & EPOLLERR) mask |= CURL_CSELECT_ERR;
      int stillRunning = 0;
      curl_multi_socket_action(shards_[shard - 1]->multi, fd, mask, &stillRunning);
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
  for (auto& s : shards_) {
    if (s->deadline < 0 || s->deadline > now) continue;
    s->deadline = -1;  // libcurl sets the next one from inside the call...
    int stillRunning = 0;
    curl_multi_socket_action(s->multi, CURL_SOCKET_TIMEOUT, 0, &stillRunning);
    // ...except when it is the deadline it reported last: the timer may fire up to a
    // millisecond early (libcurl rounds down), find nothing due, and stay silent.
    // Without asking, that multi handle would sleep until its next socket event.
    long ms = -1;
    if (s->deadline < 0 && curl_multi_timeout(s->multi, &ms) == CURLM_OK && ms >= 0)
      s->deadline = now + static_cast<std::int64_t>(ms) * 1000000;
  }
  armTimer();
}

// Arms the timerfd for the earliest shard deadline. A syscall only when that is
// sooner than what the timer already holds: firing early costs one idle scan, while
// re-arming on every new transfer would cost a syscall each.
void TransferLoop::armTimer() {
  std::int64_t earliest = -1;
  for (auto& s : shards_)
    if (s->deadline >= 0 && (earliest < 0 || s->deadline < earliest)) earliest = s->deadline;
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
  for (auto& s : shards_) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(s->multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      finished_.push_back({t, msg->data.result});
    }
  }
  for (const auto& [t, result] : finished_) finish(t, result);
  finished_.clear();
}

void TransferLoop::finish(Transfer* t, CURLcode result) {
  curl_multi_remove_handle(shards_[t->shard]->multi, t->easy);
  used_ -= t->weight;
  --running_;
  if (t->prev) t->prev->next = t->next;
  else first_ = t->next;
  if (t->next) t->next->prev = t->prev;
  t->prev = t->next = nullptr;
  // The limit we sized the budget from was not the whole story (another process
  // shares a system-wide table, say): run fewer at once from now on.
  if (t->starved) budget_ = used_ > 1 ? used_ : 1;
  onDone_(ctx_, t, result);
}

// CURLMOPT_SOCKETFUNCTION
int TransferLoop::onSocket(CURL*, curl_socket_t s, int what, void* shardp, void* socketp) {
  auto* shard = static_cast<Shard*>(shardp);
  int epfd = shard->loop->epfd_;
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(epfd, EPOLL_CTL_DEL, s, nullptr);  // may already be closed
    curl_multi_assign(shard->multi, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.data.u64 = tag(s, shard->index + 1u);
  if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
  if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
  if (socketp) {
    epoll_ctl(epfd, EPOLL_CTL_MOD, s, &ev);
  } else {
    epoll_ctl(epfd, EPOLL_CTL_ADD, s, &ev);
    curl_multi_assign(shard->multi, s, shard);  // any non-null mark: "known"
  }
  return 0;
}

// CURLMOPT_TIMERFUNCTION
int TransferLoop::onTimerChange(CURLM*, long timeoutMs, void* shardp) {
  auto* shard = static_cast<Shard*>(shardp);
  shard->deadline = timeoutMs < 0 ? -1 : nowNs() + static_cast<std::int64_t>(timeoutMs) * 1000000;
  shard->loop->armTimer();
  return 0;
}

// CURLOPT_OPENSOCKETFUNCTION: a refusal for lack of descriptors marks the transfer,
// so its owner can run it again later instead of blaming the peer.
curl_socket_t TransferLoop::openSocket(void* transfer, curlsocktype, curl_sockaddr* addr) {
  int s = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (s < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM))
    static_cast<Transfer*>(transfer)->starved = true;
  return s < 0 ? CURL_SOCKET_BAD : s;
}

}  // namespace vetra
