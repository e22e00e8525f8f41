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
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "console.h"
#include "duration.h"
#include "failure_causes.h"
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

// The output file is written this many bytes at a time, or more by one line.
constexpr std::size_t kWriteBatch = 64 * 1024;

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
  std::int64_t unhanded = 0;       // such lines that no loop got: they count as failed
  std::int64_t split = 0;          // lines the splitter delivered, kept or not
  bool outOfMemory = false;        // a line could not be kept: the reading ends as on Ctrl-C
  // Lines read but not looked up yet, looked up together (see LineSet::addBatch). Views
  // into the read buffer and the splitter: taken before either moves on.
  std::array<std::string_view, LineSet::kBatch> pending;
  std::size_t pendingCount = 0;
};

// A fresh well-formed line joins the batch for the loops. One that finds no memory
// there is read all the same, gets no probe and counts as failed, as after Ctrl-C.
void keepForProbe(Reading& r, std::string_view line) {
  if (!r.outOfMemory) {
    try {
      r.batch.emplace_back(line);
      return;
    } catch (const std::bad_alloc&) {
      r.outOfMemory = true;
    }
  }
  ++r.unhanded;
}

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
        if (isValidProxyFormat(lines[i])) keepForProbe(r, lines[i]);
        break;
    }
  }
  r.pendingCount = 0;
}

void takeLine(Reading& r, std::string_view line) {
  ++r.split;
  r.pending[r.pendingCount++] = line;
  if (r.pendingCount == r.pending.size()) takeLines(r);
}

// The output file, and what became of the working lines meant for it.
struct Output {
  int fd = -1;
  bool regular = false;      // a regular file: a line cut short can be taken back
  std::string batch;         // reserved once, so that writing allocates nothing
  std::int64_t written = 0;  // lines that went out whole
  std::int64_t lost = 0;     // lines that a failed write kept out
  int error = 0;             // why the last failed write failed
};

// A write that failed in the middle of a line: on a regular file the partial line is
// taken back, so that the next write starts a line of its own and the file (and the
// count read back from it) holds whole lines only.
void takeBackPartialLine(const Output& out, std::string_view sent) {
  std::size_t lastEnd = sent.rfind('\n');
  std::size_t partial = sent.size() - (lastEnd == std::string_view::npos ? 0 : lastEnd + 1);
  if (!out.regular || partial == 0) return;
  off_t end = lseek(out.fd, 0, SEEK_CUR);
  if (end < 0) return;
  off_t cut = end - static_cast<off_t>(partial);
  if (ftruncate(out.fd, cut) == 0) lseek(out.fd, cut, SEEK_SET);
}

// Writes every working line taken from the loops so far, many lines a write, and
// counts the lines that went out whole. A failed write loses the lines it did not
// write, and the next batch is tried all the same.
void writeProxies(std::deque<std::string>& resultQueue, Output& out) {
  std::string& batch = out.batch;  // never outgrows its reserve: a line is at most 64 KiB
  auto flush = [&] {
    std::size_t sent = 0;
    if (!writeAll(out.fd, batch, &sent)) {
      out.error = errno;
      takeBackPartialLine(out, std::string_view(batch).substr(0, sent));
    }
    std::int64_t whole = std::count(batch.data(), batch.data() + sent, '\n');
    out.written += whole;
    out.lost += std::count(batch.begin(), batch.end(), '\n') - whole;
    batch.clear();
  };
  for (const std::string& line : resultQueue) {
    batch.append(line).push_back('\n');
    if (batch.size() >= kWriteBatch) flush();
  }
  flush();
  resultQueue.clear();
}

// What a run could not do, said on standard error once the probing is over.
struct Losses {
  bool outOfMemory = false;   // the reading was cut short
  bool overLong = false;      // the reading stopped at a line over kMaxLineBytes
  int readError = 0;          // the reading stopped at a read error: its errno
  std::int64_t linesRead = 0;
  std::int64_t notRead = 0;   // lines of the list after the cut; -1: not known (a pipe)
  bool atLeast = false;       // the count of those was itself cut short
  std::int64_t notWritten = 0;
  int writeError = 0;
};

// One red line on standard error, in one write. Built on the stack: memory may be what
// ran out.
void printErrorLine(const char* text) {
  char line[320];
  int n = std::snprintf(line, sizeof line, "%.*s%s%.*s\n", static_cast<int>(kRed.size()),
                        kRed.data(), text, static_cast<int>(kReset.size()), kReset.data());
  if (n <= 0) return;
  printError({line, std::min(static_cast<std::size_t>(n), sizeof line - 1)});
}

// The system's text for `err`, or its number.
const char* errorText(int err, char (&number)[32]) {
  if (const char* text = errnoDescription(err)) return text;
  std::snprintf(number, sizeof number, "errno %d", err);
  return number;
}

void reportLosses(const Losses& l) {
  char text[256];
  char number[32];
  auto lastRead = static_cast<long long>(l.linesRead);
  if (l.overLong && l.notRead < 0) {
    std::snprintf(text, sizeof text,
                  "line %lld of the list is longer than %zu bytes: the reading stopped there; "
                  "the rest of the list was not read", lastRead + 1, kMaxLineBytes);
    printErrorLine(text);
  } else if (l.overLong) {
    std::snprintf(text, sizeof text,
                  "line %lld of the list is longer than %zu bytes: the reading stopped there; "
                  "lines not read: %s%lld (that one included)",
                  lastRead + 1, kMaxLineBytes, l.atLeast ? "at least " : "",
                  static_cast<long long>(l.notRead));
    printErrorLine(text);
  }
  if (l.readError != 0 && lastRead == 0) {
    std::snprintf(text, sizeof text, "the list could not be read: %s",
                  errorText(l.readError, number));
    printErrorLine(text);
  } else if (l.readError != 0) {
    std::snprintf(text, sizeof text,
                  "the list could not be read after line %lld (%s): the rest of it was not read",
                  lastRead, errorText(l.readError, number));
    printErrorLine(text);
  }
  if (l.outOfMemory && l.notRead < 0) {
    std::snprintf(text, sizeof text,
                  "out of memory: the reading stopped after line %lld; the rest of the list "
                  "was not read", lastRead);
    printErrorLine(text);
  } else if (l.outOfMemory && l.notRead > 0) {
    std::snprintf(text, sizeof text,
                  "out of memory: the reading stopped after line %lld; lines not read: %s%lld",
                  lastRead, l.atLeast ? "at least " : "", static_cast<long long>(l.notRead));
    printErrorLine(text);
  }
  if (l.notWritten > 0) {
    // A FIFO whose reader stopped is given up on after an interrupt: not an error of
    // the system's, and its text would not say what happened.
    const char* why = l.writeError == EAGAIN ? "the reader stopped taking them"
                                             : errorText(l.writeError, number);
    std::snprintf(text, sizeof text, "working lines not written to the output file: %lld (%s)",
                  static_cast<long long>(l.notWritten), why);
    printErrorLine(text);
  }
}

// The main thread's loop: its event sources are the input, the interrupt, the working
// lines and the ends of the probe loops. It reads and de-duplicates the list, hands the
// lines over, and writes the working lines as they come.
class Driver {
 public:
  Driver(int in, int out, bool regularOutput, int interruptFd, Loops& loops)
      : in_(in), interruptFd_(interruptFd), loops_(loops), buf_(kReadChunk, '\0') {
    output_.fd = out;
    output_.regular = regularOutput;
    output_.batch.reserve(kWriteBatch + kMaxLineBytes + 1);
  }
  ~Driver() {
    if (epfd_ >= 0) ::close(epfd_);
  }

  // Before the loops start: they size their descriptor budget from what is left.
  bool open() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    return epfd_ >= 0;
  }

  // Once the loops run.
  void init() {
    watch(interruptFd_);
    watch(loops_.endedFd());
    watch(loops_.resultsFd());
    // A pipe or a terminal is polled; a regular file (or a directory) is always ready.
    pollable_ = watch(in_);
    if (pollable_) fcntl(in_, F_SETFL, fcntl(in_, F_GETFL) | O_NONBLOCK);
    struct stat st {};
    regularInput_ = fstat(in_, &st) == 0 && S_ISREG(st.st_mode);
  }

  void run() {
    for (;;) {
      bool ended = loops_.allEnded();
      // The loops end before the list does only when one of them ran out of memory.
      if (ended && readingOpen_) runOutOfMemory(true);
      if (ended && !counting_) break;
      pollOnce();
    }
    writeResults();
    progress_.finish();
  }

  const Reading& reading() const { return reading_; }
  std::int64_t written() const { return output_.written; }

  Losses losses() const {
    Losses l;
    l.outOfMemory = reading_.outOfMemory;
    l.overLong = overLong_ && !reading_.outOfMemory;
    l.readError = reading_.outOfMemory ? 0 : readError_;
    l.linesRead = static_cast<std::int64_t>(reading_.seenLines.size()) + reading_.duplicateCount;
    l.notRead = rest_ == Rest::Unknown ? -1 : reading_.split - l.linesRead + restLines_;
    if (l.overLong && rest_ != Rest::Unknown) l.notRead = restLines_ + restRaw_.lines();
    l.atLeast = rest_ == Rest::AtLeast;
    l.notWritten = output_.lost;
    l.writeError = output_.error;
    return l;
  }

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
    if (counting_) {
      countRest();
      waitMs = 0;
    }
    epoll_event events[4];
    int n = epoll_wait(epfd_, events, 4, waitMs);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == interruptFd_) epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);  // ready for good
      else if (fd == in_ && readingOpen_) onInput();
      else if (fd == loops_.endedFd() || fd == loops_.resultsFd()) drainEventfd(fd);
    }
    if (interrupted() && !stopped_) stop();
    if (interrupted() && counting_) {
      counting_ = false;
      rest_ = Rest::AtLeast;
    }
    // Working lines go to the file as they are found, while the list is still read: a
    // run killed before its end keeps them.
    writeResults();
    showProgress();
  }

  // One chunk of the input; the line rules end the reading at an over-long line.
  void onInput() {
    bool more = true;
    try {
      ssize_t n = ::read(in_, buf_.data(), buf_.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n < 0) readError_ = errno;
      auto onLine = [this](std::string_view line) { takeLine(reading_, line); };
      std::string_view data(buf_.data(), n > 0 ? static_cast<size_t>(n) : 0);
      more = n > 0 && feedLines(splitter_, data, onLine);
      takeLines(reading_);
      if (!more) {  // end of input or a read error
        finishLines(splitter_, onLine);
        takeLines(reading_);
      }
      if (n > 0 && !more) stoppedAtOverLongLine();
      if (!reading_.outOfMemory) {
        handOver();
        if (!more) endInput();
        return;
      }
    } catch (const std::bad_alloc&) {
      rest_ = Rest::AtLeast;  // somewhere in the chunk: the lines after it are not known
    }
    runOutOfMemory(more);
  }

  // Ends the reading as Ctrl-C would, keeping what was found; the lines of the list
  // after this point (`more`: there may be some) are told on standard error.
  void runOutOfMemory(bool more) {
    reading_.outOfMemory = true;
    stop();
    if (!more) return;
    if (regularInput_) counting_ = true;
    else rest_ = Rest::Unknown;  // a pipe: reading on might wait for ever
  }

  // A line over the limit ended the reading. The lines from it on are counted (in a
  // regular input; a pipe might never end) to be told on standard error, the line
  // itself included: the bytes left of this chunk, then the rest of the file.
  void stoppedAtOverLongLine() {
    overLong_ = true;
    restRaw_.add(splitter_.stoppedIn);
    if (regularInput_) counting_ = true;
    else rest_ = Rest::Unknown;
  }

  // The rest of a regular input, once memory ran out or an over-long line stopped the
  // reading: its lines are counted, a chunk a turn, and nothing is kept. Under the line
  // rules after the former; after the latter only line feeds matter, as the reading
  // stopped in the middle of a line.
  void countRest() {
    auto onLine = [this](std::string_view) { ++restLines_; };
    try {
      ssize_t n = ::read(in_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) return;
      std::string_view data(buf_.data(), n > 0 ? static_cast<size_t>(n) : 0);
      if (overLong_ && !reading_.outOfMemory) {
        restRaw_.add(data);
        if (n > 0) return;
      } else {
        if (n > 0 && feedLines(splitter_, data, onLine)) return;
        finishLines(splitter_, onLine);
      }
    } catch (const std::bad_alloc&) {
      rest_ = Rest::AtLeast;
    }
    counting_ = false;
  }

  void handOver() {
    std::size_t n = reading_.batch.size();
    loops_.handover().hand(reading_.batch);
    reading_.handed += static_cast<std::int64_t>(n);
  }

  void endInput() {
    if (!readingOpen_) return;
    readingOpen_ = false;
    if (pollable_) epoll_ctl(epfd_, EPOLL_CTL_DEL, in_, nullptr);
    loops_.handover().endInput();
  }

  // Ends the reading and every probe. Allocates nothing: running out of memory ends
  // the run this way too.
  void stop() {
    stopped_ = true;
    // Lines read but not handed over get no probe: they count as failed, as the
    // probes cut short do.
    reading_.unhanded += static_cast<std::int64_t>(reading_.batch.size());
    reading_.batch.clear();
    endInput();
    loops_.handover().stop();
  }

  // Allocates nothing (results_ is empty between calls, the batch is reserved), so
  // running out of memory cannot keep a working line from the file.
  void writeResults() {
    loops_.handover().takeResults(results_);
    writeProxies(results_, output_);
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
    try {
      progress_.update(f);
    } catch (const std::bad_alloc&) {
      // A status line missed is no loss.
    }
  }

  // The lines of bytes counted by their line feeds: a last line without one counts.
  struct RawLines {
    std::int64_t feeds = 0;
    bool open = false;  // bytes after the last line feed
    void add(std::string_view data) {
      if (data.empty()) return;
      feeds += std::count(data.begin(), data.end(), '\n');
      open = data.back() != '\n';
    }
    std::int64_t lines() const { return feeds + (open ? 1 : 0); }
  };

  // How many lines of the list were left unread when memory ran out.
  enum class Rest {
    Known,    // all of them counted
    AtLeast,  // counted in part: an interrupt, or no memory even for that
    Unknown,  // a pipe: not read on
  };

  int in_, interruptFd_;
  Loops& loops_;
  int epfd_ = -1;
  bool pollable_ = false;
  bool regularInput_ = false;
  bool readingOpen_ = true;
  bool stopped_ = false;
  bool counting_ = false;  // counting the rest of a regular input (countRest)
  Rest rest_ = Rest::Known;
  std::int64_t restLines_ = 0;
  bool overLong_ = false;  // an over-long line ended the reading
  RawLines restRaw_;       // the lines from it on
  int readError_ = 0;      // a read error ended the reading: its errno
  Reading reading_;
  LineSplitter splitter_;
  std::string buf_;
  std::deque<std::string> results_;
  Output output_;
  Progress progress_;
};

// The caller may have closed standard input, output or error (`<&- >&-`): the next file
// opened would take the free descriptor, and the console would then be written into the
// list or the output file. They are held on /dev/null before anything is opened.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int held = ::open("/dev/null", O_RDWR);  // the lowest free descriptor: `fd`
    if (held < 0) return;
    if (held != fd) ::close(held);
  }
}

// A start-up error: the message on standard output stays the one the user knows; what
// to do about it goes to standard error.
void startupError(std::string_view message, const std::string& detail) {
  printLine(colourLine(kRed, message));
  printError(colourLine(kRed, detail));
}

std::string quoted(const char* text) { return std::string("\"") + text + "\""; }

std::string systemError(int err) {
  char number[32];
  return errorText(err, number);
}

// How long a FIFO given as the output may take to get its reader (`vetra list fifo 5s &
// cat fifo` starts them in either order).
constexpr auto kFifoReaderWait = std::chrono::seconds(1);

// Opens a FIFO given as the output for writing alone: read and write, it would hold a
// reader of its own, and every line would go into it and never reach anyone. Waits a
// moment for a reader; -1 with ENXIO when none comes.
int openOutputFifo(const char* path) {
  auto until = Clock::now() + kFifoReaderWait;
  for (;;) {
    int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO || Clock::now() >= until) return fd;
    usleep(20'000);
  }
}

// Creates the output, or says why not. The list given as the output too is refused
// before anything is truncated: it would be emptied before it is read.
int openOutput(const char* path, const char* listPath, int in) {
  struct stat list {}, st {};
  bool exists = ::stat(path, &st) == 0;
  if (exists && fstat(in, &list) == 0 && st.st_dev == list.st_dev && st.st_ino == list.st_ino) {
    startupError("创建输出文件时出错",
                 "the output file " + quoted(path) + " is the list " + quoted(listPath) +
                     " itself: it would be emptied before it is read; give another output file");
    return -1;
  }
  int out = exists && S_ISFIFO(st.st_mode)
                ? openOutputFifo(path)
                : ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out >= 0) return out;
  int err = errno;
  if (err == ENXIO && exists && S_ISFIFO(st.st_mode))
    startupError("创建输出文件时出错",
                 "the output " + quoted(path) +
                     " is a FIFO that nobody reads: the working lines would reach no one; "
                     "start its reader first");
  else
    startupError("创建输出文件时出错",
                 "cannot create the output file " + quoted(path) + ": " + systemError(err));
  return -1;
}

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
  holdStandardDescriptors();
  if (argc != 4) {
    printLine("Usage: ./vetra 输入文件 输出文件 代理超时时间\n");
    return 0;
  }
  std::optional<std::int64_t> limit = parseDuration(argv[3]);
  if (!limit) {
    startupError("错误: 代理超时时间参数错误",
                 "not a time limit: " + quoted(argv[3]) +
                     " (a number and a unit, such as 5s or 1m30s; 0 for none)");
    return 0;
  }
  proxyTimeout = *limit;
  int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    startupError("打开输入文件时出错",
                 "cannot open the list " + quoted(argv[1]) + ": " + systemError(errno));
    return 0;
  }
  int out = openOutput(argv[2], argv[1], in);
  if (out < 0) {
    ::close(in);
    return 0;
  }
  // A reader that went away must not end the run: console writes just fail. So must a
  // write past the file-size limit (ulimit -f): it fails as on a full disk, and says so.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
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
  Losses losses;
  FailureTally causes;
  std::int64_t working = 0;
  {
    Loops loops;
    std::string err;
    auto start = Clock::now();
    Driver driver(in, out, regularOutput, interruptFd, loops);
    bool opened = driver.open();
    bool tooFew = !opened && (errno == EMFILE || errno == ENFILE);
    // The reader's epoll set, and the loops' two eventfds, are not open yet.
    if (!opened)
      err = tooFew ? descriptorShortage(3) : "event loop: " + std::string(std::strerror(errno));
    if (!opened || !loops.start(&err)) {
      stopPrinter();
      // Too low an open-file limit is the caller's to raise: said on standard error.
      if (tooFew || loops.tooFewDescriptors())
        printError(colourLine(kRed, err));
      else
        printLine(colourLine(kRed, "初始化失败: " + err));
      releaseInterrupts();
      ::close(out);
      ::close(in);
      return 0;
    }
    driver.init();
    driver.run();
    loops.join();
    runTime = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    LoopFigures f = loops.figures();
    total = static_cast<std::int64_t>(driver.reading().seenLines.size());
    duplicates = driver.reading().duplicateCount;
    // Lines a stop left unprobed, in the hand-over or still in the reader's hands.
    std::int64_t unprobed = loops.handover().leftover() + driver.reading().unhanded;
    unavailable = f.unavailable + unprobed;
    written = driver.written();
    losses = driver.losses();
    causes = loops.failureTally();
    causes.add(Cause::CutShort, unprobed);
    working = f.working;
  }
  // After Ctrl-C, what a stalled console does not take within a moment is dropped.
  stopPrinter();
  reportLosses(losses);
  // The file as stored; an output that cannot be read back (a pipe, a terminal) is
  // counted from what was written to it.
  std::int64_t available = regularOutput ? countAvailableProxies(argv[2]) : written;
  printFailureCauses(causes, working);  // standard error, on a terminal only
  printSummary(total, available, duplicates, unavailable, argv[2], runTime);
  ::close(out);
  ::close(in);
  curl_global_cleanup();
  return 0;
}

}  // namespace vetra
