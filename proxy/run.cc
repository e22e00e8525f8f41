#include "run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "console.h"
#include "duration.h"
#include "interrupt.h"
#include "line_set.h"
#include "lines.h"
#include "loops.h"
#include "progress.h"
#include "proxy.h"
#include "report.h"

namespace vetra {

std::int64_t proxyTimeout = 0;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;

// Digits with an optional sign, within the signed 64-bit range.
bool isInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    if (value > (limit - d) / 10) return false;
    value = value * 10 + d;
  }
  return true;
}

static_assert(kMaxLineBytes <= LineSet::kMaxLength, "every line fits the set");

struct Reading {
  LineSet seenLines;
  std::int64_t duplicateCount = 0;
  std::int64_t handed = 0;         // well-formed distinct lines handed to the loops
  std::vector<std::string> batch;  // such lines read but not handed over yet
  bool outOfMemory = false;        // a line could not be kept: the reading ends as on Ctrl-C
  // Lines read but not looked up yet, looked up together (see LineSet::addBatch). Views
  // into the read buffer and the splitter: taken before either moves on.
  std::array<std::string_view, LineSet::kBatch> pending;
  std::size_t pendingCount = 0;
};

// Looks up the lines gathered so far, in list order: a repeat is counted, a fresh line
// with the address shape joins the batch for the loops.
void takeLines(Reading& r) {
  LineSet::Added added[LineSet::kBatch];
  std::span<const std::string_view> lines(r.pending.data(), r.pendingCount);
  std::size_t taken = r.outOfMemory ? 0 : r.seenLines.addBatch(lines, added);
  for (std::size_t i = 0; i < taken; ++i) {
    switch (added[i]) {
      case LineSet::Added::Repeat:
        ++r.duplicateCount;
        break;
      case LineSet::Added::NoMemory:
        r.outOfMemory = true;
        break;
      case LineSet::Added::Fresh:
        if (isValidProxyFormat(lines[i])) r.batch.emplace_back(lines[i]);
        break;
    }
  }
  r.pendingCount = 0;
}

void takeLine(Reading& r, std::string_view line) {
  r.pending[r.pendingCount++] = line;
  if (r.pendingCount == r.pending.size()) takeLines(r);
}

// Writes every working line taken from the loops so far, many lines a write, and
// counts the lines that went out whole. A failed write loses the lines it did not
// write, and the next batch is tried all the same.
void writeProxies(std::deque<std::string>& resultQueue, int out, std::int64_t& written) {
  constexpr std::size_t kBatchBytes = 64 * 1024;
  std::string batch;
  auto flush = [&] {
    std::size_t sent = 0;
    (void)writeAll(out, batch, &sent);
    written += std::count(batch.data(), batch.data() + sent, '\n');
    batch.clear();
  };
  for (const std::string& line : resultQueue) {
    batch.append(line).push_back('\n');
    if (batch.size() >= kBatchBytes) flush();
  }
  flush();
  resultQueue.clear();
}

// The main thread's loop: its event sources are the input, the interrupt and the ends
// of the probe loops. It reads and de-duplicates the list, hands the lines over, and
// once the list is read writes the working lines as they come.
class Driver {
 public:
  Driver(int in, int out, int interruptFd, Loops& loops)
      : in_(in), out_(out), interruptFd_(interruptFd), loops_(loops), buf_(kReadChunk, '\0') {}
  ~Driver() {
    if (epfd_ >= 0) ::close(epfd_);
  }

  bool init() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) return false;
    watch(interruptFd_);
    watch(loops_.endedFd());
    // A pipe or a terminal is polled; a regular file (or a directory) is always ready.
    pollable_ = watch(in_);
    if (pollable_) fcntl(in_, F_SETFL, fcntl(in_, F_GETFL) | O_NONBLOCK);
    return true;
  }

  void run() {
    while (!loops_.allEnded()) pollOnce();
    writeResults();
    progress_.finish();
  }

  const Reading& reading() const { return reading_; }
  std::int64_t written() const { return written_; }

 private:
  bool watch(int fd) {
    if (fd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  void pollOnce() {
    int waitMs = progress_.maxWaitMs();
    if (readingOpen_ && !pollable_) {
      onInput();
      waitMs = 0;
    }
    epoll_event events[4];
    int n = epoll_wait(epfd_, events, 4, waitMs);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == interruptFd_) epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);  // ready for good
      else if (fd == in_ && readingOpen_) onInput();
      else if (fd == loops_.endedFd()) drainEventfd(fd);
    }
    if (interrupted() && !stopped_) stop();
    // Nothing reaches the output file before the whole list is read.
    if (!readingOpen_) writeResults();
    showProgress();
  }

  // One chunk of the input; the line rules end the reading at an over-long line.
  void onInput() {
    try {
      ssize_t n = ::read(in_, buf_.data(), buf_.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      auto onLine = [this](std::string_view line) { takeLine(reading_, line); };
      std::string_view data(buf_.data(), n > 0 ? static_cast<size_t>(n) : 0);
      bool more = n > 0 && feedLines(splitter_, data, onLine);
      takeLines(reading_);
      if (!more) {  // end of input or a read error
        finishLines(splitter_, onLine);
        takeLines(reading_);
      }
      if (reading_.outOfMemory) {
        stop();
        return;
      }
      handOver();
      if (!more) endInput();
    } catch (const std::bad_alloc&) {
      // Out of memory: end the reading as Ctrl-C would, keeping what was found.
      stop();
    }
  }

  void handOver() {
    reading_.handed += static_cast<std::int64_t>(reading_.batch.size());
    loops_.handover().hand(reading_.batch);
  }

  void endInput() {
    if (!readingOpen_) return;
    readingOpen_ = false;
    if (pollable_) epoll_ctl(epfd_, EPOLL_CTL_DEL, in_, nullptr);
    loops_.handover().endInput();
  }

  void stop() {
    stopped_ = true;
    handOver();  // read lines count: as failed, once the loops have ended
    endInput();
    loops_.handover().stop();
  }

  void writeResults() {
    loops_.handover().takeResults(results_);
    writeProxies(results_, out_, written_);
  }

  static void drainEventfd(int fd) {
    std::uint64_t n;
    (void)!::read(fd, &n, sizeof n);
  }

  void showProgress() {
    LoopFigures l = loops_.figures();
    ProgressFigures f;
    f.linesRead = static_cast<std::int64_t>(reading_.seenLines.size()) + reading_.duplicateCount;
    f.probesDone = l.finished;
    f.probesStarted = reading_.handed;
    f.working = l.working;
    f.failed = l.unavailable;
    f.inFlight = l.inFlight;
    progress_.update(f);
  }

  int in_, out_, interruptFd_;
  Loops& loops_;
  int epfd_ = -1;
  bool pollable_ = false;
  bool readingOpen_ = true;
  bool stopped_ = false;
  Reading reading_;
  LineSplitter splitter_;
  std::string buf_;
  std::deque<std::string> results_;
  std::int64_t written_ = 0;
  Progress progress_;
};

}  // namespace

bool isValidProxyFormat(std::string_view line) {
  std::size_t colon = line.rfind(':');
  if (colon == std::string_view::npos) return false;
  // The port first: it is where most malformed lines of a long list fail, cheaply.
  if (!isInt64(line.substr(colon + 1))) return false;
  std::string_view host;
  if (!line.empty() && line.front() == '[') {
    std::size_t close = line.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return false;
    if (line.find('[', 1) != std::string_view::npos) return false;
    if (line.find(']', close + 1) != std::string_view::npos) return false;
    host = line.substr(1, close - 1);
  } else {
    host = line.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;
    if (line.find_first_of("[]") != std::string_view::npos) return false;
  }
  return !host.empty();
}

int runMain(int argc, char** argv) {
  if (argc != 4) {
    printLine("Usage: ./vetra 输入文件 输出文件 代理超时时间\n");
    return 0;
  }
  std::optional<std::int64_t> limit = parseDuration(argv[3]);
  if (!limit) {
    printLine(colourLine(kRed, "错误: 代理超时时间参数错误"));
    return 0;
  }
  proxyTimeout = *limit;
  int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    printLine(colourLine(kRed, "打开输入文件时出错"));
    return 0;
  }
  int out = ::open(argv[2], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    printLine(colourLine(kRed, "创建输出文件时出错"));
    ::close(in);
    return 0;
  }
  // A reader that went away must not end the run: console writes just fail.
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  struct stat st {};
  bool regularOutput = fstat(out, &st) == 0 && S_ISREG(st.st_mode);
  // A FIFO (or a terminal) may stop taking lines: writeAll() then waits for it, but
  // after Ctrl-C only briefly. The description is ours alone.
  if (!regularOutput && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)))
    fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK);
  // Before any thread starts, so that every thread inherits the blocked signals.
  int interruptFd = catchInterrupts();
  startPrinter();

  std::int64_t total = 0, duplicates = 0, unavailable = 0, runTime = 0, written = 0;
  {
    Loops loops;
    std::string err;
    auto start = Clock::now();
    if (!loops.start(&err)) {
      stopPrinter();
      printLine(colourLine(kRed, "初始化失败: " + err));
      releaseInterrupts();
      ::close(out);
      ::close(in);
      return 0;
    }
    Driver driver(in, out, interruptFd, loops);
    if (!driver.init()) {
      loops.handover().stop();
    } else {
      driver.run();
    }
    loops.join();
    runTime = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    LoopFigures f = loops.figures();
    total = static_cast<std::int64_t>(driver.reading().seenLines.size());
    duplicates = driver.reading().duplicateCount;
    unavailable = f.unavailable + loops.handover().leftover();
    written = driver.written();
  }
  // After Ctrl-C, what a stalled console does not take within a moment is dropped.
  stopPrinter();
  // The file as stored; an output that cannot be read back (a pipe, a terminal) is
  // counted from what was written to it.
  std::int64_t available = regularOutput ? countAvailableProxies(argv[2]) : written;
  printSummary(total, available, duplicates, unavailable, argv[2], runTime);
  ::close(out);
  ::close(in);
  curl_global_cleanup();
  return 0;
}

}  // namespace vetra
