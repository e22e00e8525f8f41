#include "loops.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "console.h"

namespace vetra {
namespace {

// What a loop needs for itself and its multi handle, and what the largest probe needs.
constexpr int kOneLoop = DescriptorBudget::kLoopOwn + DescriptorBudget::kMultiWeight;
constexpr int kOneProbe = DescriptorBudget::kProbeMost + DescriptorBudget::kProbeAside;

// How long a loop with nothing in flight sleeps while the lines it could not start
// wait for descriptors that other loops hold.
constexpr int kRetryMs = 10;

int loopCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

void wake(int fd) {
  std::uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

}  // namespace

std::string descriptorShortage(int toOpen) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  long long now = rl.rlim_cur == RLIM_INFINITY ? 0 : static_cast<long long>(rl.rlim_cur);
  int spare = DescriptorBudget::spare() - toOpen;
  char text[200];
  std::snprintf(text, sizeof text,
                "the open-file limit (ulimit -n) of %lld leaves %d descriptors, and a probe "
                "takes %d: raise it to %lld or more",
                now, spare > 0 ? spare : 0, kOneLoop + kOneProbe,
                now + (kOneLoop + kOneProbe - spare));
  return text;
}

// ---- the hand-over -----------------------------------------------------------------

void Wakers::all() const {
  for (int fd : fds_) wake(fd);
}

void LineQueue::hand(std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::size_t moved = 0;
  try {
    std::lock_guard lock(mutex_);
    for (; moved < lines.size(); ++moved) lines_.push_back(std::move(lines[moved]));
  } catch (const std::bad_alloc&) {
    // Out of memory midway: what was moved is handed over, the rest stays the caller's,
    // so that no line is counted twice.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(moved));
    wakers_.all();
    throw;
  }
  lines.clear();
  wakers_.all();
}

void LineQueue::endInput() {
  {
    std::lock_guard lock(mutex_);
    inputEnded_ = true;
  }
  wakers_.all();
}

std::int64_t LineQueue::leftover() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(lines_.size()) + dropped_;
}

bool LineQueue::drained() const {
  std::lock_guard lock(mutex_);
  return inputEnded_ && lines_.empty() && inHand_ == 0;
}

void LineQueue::take(std::vector<std::string>& out, std::size_t max) {
  std::lock_guard lock(mutex_);
  while (out.size() < max && !lines_.empty()) {
    out.push_back(std::move(lines_.front()));
    lines_.pop_front();
  }
  inHand_ += static_cast<std::int64_t>(out.size());
}

void LineQueue::settle(std::vector<std::string>& out, std::size_t from) {
  bool nowDrained = false;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = out.size(); i > from; --i) lines_.push_front(std::move(out[i - 1]));
    inHand_ -= static_cast<std::int64_t>(out.size());
    nowDrained = !out.empty() && inputEnded_ && lines_.empty() && inHand_ == 0;
  }
  out.clear();
  // A loop that saw lines in our hands went to sleep; now it may end.
  if (nowDrained) wakers_.all();
}

void LineQueue::retry(std::string&& line) {
  std::lock_guard lock(mutex_);
  try {
    lines_.push_front(std::move(line));
  } catch (const std::bad_alloc&) {
    // No room to wait in: the line gets no probe, and counts as one a stop left over.
    ++dropped_;
    throw;
  }
}

void ResultSink::deliver(std::string&& line, double seconds) {
  char tail[64];
  std::snprintf(tail, sizeof tail, " [%.2fs]", seconds);
  // Made before anything is done: out of memory here, the line is neither shown nor
  // written, and its probe counts as cut short.
  std::string text(kPlainGreen);
  text.append("[Proxy IP successfully] - ").append(line).append(tail).append(kReset);
  text.push_back('\n');
  bool first;
  {
    // One lock around both, so the console and the output file agree on the order.
    std::lock_guard lock(mutex_);
    first = results_.empty();
    results_.push_back(std::move(line));
    // The line is on its way to the file, and counts as working: its success line must
    // not throw now. With no memory to queue it, it is written past the queue.
    try {
      printLine(text);
    } catch (const std::bad_alloc&) {
      printLineOnce(text);
    }
  }
  // The main thread writes the lines as they come, terminal or not; while lines wait
  // it has been woken already, so a burst costs one wake.
  if (first && waker_ >= 0) wake(waker_);
}

void ResultSink::takeResults(std::deque<std::string>& out) {
  std::lock_guard lock(mutex_);
  if (out.empty()) {
    out.swap(results_);
    return;
  }
  // One at a time, so that running out of memory midway loses and repeats nothing.
  while (!results_.empty()) {
    out.push_back(std::move(results_.front()));
    results_.pop_front();
  }
}

void Handover::stop() {
  stopping_.store(true);
  wakers_.all();
}

// ---- the loops ----------------------------------------------------------------------

struct Loops::Loop {
  Loop(Handover& h) : probes(h, h, counts) {}
  ProbeCounts counts;
  ProbeSet probes;
  int wakeFd = -1;
  std::thread thread;
};

Loops::Loops() = default;

Loops::~Loops() {
  join();
  for (auto& l : loops_)
    if (l->wakeFd >= 0) close(l->wakeFd);
  loops_.clear();
  if (endedFd_ >= 0) close(endedFd_);
  if (resultsFd_ >= 0) close(resultsFd_);
}

bool Loops::start(std::string* err) {
  endedFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  resultsFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (endedFd_ < 0 || resultsFd_ < 0) {
    int e = errno;
    *err = std::string("event loop: ") + std::strerror(e);
    if (e == EMFILE || e == ENFILE) {
      for (int* fd : {&endedFd_, &resultsFd_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
      }
      *err = descriptorShortage(2);
      tooFewDescriptors_ = true;
    }
    return false;
  }
  handover_.setResultsWaker(resultsFd_);
  // A loop is worth starting only with room for its own descriptors, its multi handle
  // and at least one probe; below that for one loop, no probe could ever run.
  int spare = DescriptorBudget::spare();
  if (spare < kOneLoop + kOneProbe) {
    *err = descriptorShortage(0);
    tooFewDescriptors_ = true;
    return false;
  }
  int want = std::min(loopCount(), (spare - kOneProbe) / kOneLoop);
  for (int i = 0; i < want; ++i) {
    auto loop = std::make_unique<Loop>(handover_);
    loop->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::string why;
    if (loop->wakeFd < 0 || !loop->probes.init(&budget_, &why) ||
        !loop->probes.watch(loop->wakeFd)) {
      if (loop->wakeFd >= 0) close(loop->wakeFd);
      if (loops_.empty()) {
        *err = why.empty() ? std::string("event loop: ") + std::strerror(errno) : why;
        return false;
      }
      break;  // fewer loops, all working
    }
    handover_.addWaker(loop->wakeFd);
    loops_.push_back(std::move(loop));
  }
  // Everything of our own is open now: what the open-file limit leaves is for probes.
  budget_.size(static_cast<int>(loops_.size()));
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    try {
      loops_[i]->thread = std::thread([this, l = loops_[i].get()] { run(*l); });
    } catch (const std::system_error&) {
      if (i == 0) {
        *err = "event loop: cannot start a thread";
        return false;
      }
      // The loops that did start take every line; the rest count as ended.
      ended_.fetch_add(static_cast<int>(loops_.size() - i));
      break;
    }
  }
  return true;
}

// One loop's thread: turns until the input has ended and nothing of its own runs,
// or until a stop has ended every probe it had.
void Loops::run(Loop& l) {
  ProbeSet& probes = l.probes;
  for (;;) {
    try {
      if (handover_.stopping()) probes.stopAll();
      else probes.admit();
      if (probes.inFlight() == 0 && (handover_.stopping() || handover_.drained())) break;
      // Room freed by another loop wakes nobody: look again soon.
      int waitMs = -1;
      if (probes.blocked() && probes.inFlight() == 0) waitMs = kRetryMs;
      if (probes.pollOnce(waitMs)) {
        std::uint64_t n;
        (void)!read(l.wakeFd, &n, sizeof n);
      }
    } catch (const std::bad_alloc&) {
      // Out of memory: end the run as Ctrl-C would, keeping what was found. It never
      // comes from inside libcurl (its callbacks allocate nothing), so no multi handle
      // is left in a callback and the stop can still remove every transfer.
      handover_.stop();
    }
  }
  ended_.fetch_add(1);
  wake(endedFd_);
}

void Loops::join() {
  for (auto& l : loops_)
    if (l->thread.joinable()) l->thread.join();
}

LoopFigures Loops::figures() const {
  LoopFigures f;
  for (const auto& l : loops_) {
    f.finished += l->counts.finished.load(std::memory_order_relaxed);
    f.working += l->counts.working.load(std::memory_order_relaxed);
    f.unavailable += l->counts.unavailable.load(std::memory_order_relaxed);
    f.inFlight += l->counts.inFlight.load(std::memory_order_relaxed);
  }
  return f;
}

FailureTally Loops::failureTally() const {
  FailureTally t;
  for (const auto& l : loops_) t.add(l->counts.causes);
  return t;
}

}  // namespace vetra
