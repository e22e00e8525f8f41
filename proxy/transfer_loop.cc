#include "transfer_loop.h"

#include "interrupt.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>

namespace vetra {
namespace {

// Descriptors kept back for what is not a probe: stdio, the two files, the loop's
// own, libcurl's wake-up pair, and the ad feed after the run.
constexpr int kReserve = 32;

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
  if (multi_) curl_multi_cleanup(multi_);
  if (timerfd_ >= 0) close(timerfd_);
  if (epfd_ >= 0) close(epfd_);
}

bool TransferLoop::init(DoneFn onDone, void* ctx, std::string* err) {
  onDone_ = onDone;
  ctx_ = ctx;
  int limit = raiseFdLimit();
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  timerfd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  multi_ = curl_multi_init();
  if (epfd_ < 0 || timerfd_ < 0 || !multi_) {
    *err = std::string("event loop: ") + std::strerror(errno);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = timerfd_;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, timerfd_, &ev) != 0) {
    *err = std::string("event loop: ") + std::strerror(errno);
    return false;
  }
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimerChange);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  budget_ = limit - countOpenFds() - kReserve;
  if (budget_ < 1) budget_ = 1;
  return true;
}

bool TransferLoop::add(Transfer* t) {
  curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETDATA, t);
  if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) return false;
  used_ += t->weight;
  ++running_;
  t->next = first_;
  if (first_) first_->prev = t;
  first_ = t;
  return true;
}

bool TransferLoop::watch(int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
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
    int fd = events[i].data.fd;
    uint32_t ev = events[i].events;
    if (fd == timerfd_) {
      uint64_t expirations;
      (void)!read(timerfd_, &expirations, sizeof expirations);
      socketAction(CURL_SOCKET_TIMEOUT, 0);
    } else if (fd == watched_) {
      watchedReady = true;
    } else {
      int mask = 0;
      if (ev & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) mask |= CURL_CSELECT_IN;
      if (ev & EPOLLOUT) mask |= CURL_CSELECT_OUT;
      if (ev & EPOLLERR) mask |= CURL_CSELECT_ERR;
      socketAction(fd, mask);
    }
  }
  reportDone();
  return watchedReady;
}

void TransferLoop::abortAll() {
  while (Transfer* t = first_) finish(t, CURLE_ABORTED_BY_CALLBACK);
}

void TransferLoop::finish(Transfer* t, CURLcode result) {
  curl_multi_remove_handle(multi_, t->easy);
  used_ -= t->weight;
  --running_;
  if (t->prev) t->prev->next = t->next; else first_ = t->next;
  if (t->next) t->next->prev = t->prev;
  t->prev = t->next = nullptr;
  // The limit we sized the budget from was not the whole story (another process
  // shares a system-wide table, say): run fewer at once from now on.
  if (t->starved) budget_ = used_ > 1 ? used_ : 1;
  onDone_(ctx_, t, result);
}

void TransferLoop::socketAction(curl_socket_t s, int mask) {
  int stillRunning = 0;
  curl_multi_socket_action(multi_, s, mask, &stillRunning);
}

// Message data dies with curl_multi_remove_handle(): take what is needed first.
void TransferLoop::reportDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode result = msg->data.result;
    Transfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    finish(t, result);
  }
}

// CURLMOPT_SOCKETFUNCTION
int TransferLoop::onSocket(CURL*, curl_socket_t s, int what, void* loopp, void* socketp) {
  auto* loop = static_cast<TransferLoop*>(loopp);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(loop->epfd_, EPOLL_CTL_DEL, s, nullptr);  // may already be closed
    curl_multi_assign(loop->multi_, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.data.fd = s;
  if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
  if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
  if (socketp) {
    epoll_ctl(loop->epfd_, EPOLL_CTL_MOD, s, &ev);
  } else {
    epoll_ctl(loop->epfd_, EPOLL_CTL_ADD, s, &ev);
    curl_multi_assign(loop->multi_, s, loop);  // any non-null mark: "known"
  }
  return 0;
}

// CURLMOPT_TIMERFUNCTION
int TransferLoop::onTimerChange(CURLM*, long timeoutMs, void* loopp) {
  auto* loop = static_cast<TransferLoop*>(loopp);
  itimerspec its{};
  if (timeoutMs > 0) {
    its.it_value.tv_sec = timeoutMs / 1000;
    its.it_value.tv_nsec = (timeoutMs % 1000) * 1000000;
  } else if (timeoutMs == 0) {
    // An all-zero value would disarm the timer; libcurl wants to run now.
    its.it_value.tv_nsec = 1;
  }
  timerfd_settime(loop->timerfd_, 0, &its, nullptr);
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
