#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "interrupt.h"

namespace vetra {
namespace {

// Where console text goes. Standard output and error get a description of their own
// that does not block, where one can be had, so that a reader who stopped holds up a
// write only as long as writeAll() lets it.
struct Outlet {
  int fd;
  bool socket = false;  // written with send(), which can be told not to block
};

Outlet stdoutOutlet{STDOUT_FILENO};
Outlet stderrOutlet{STDERR_FILENO};
std::atomic<bool> dropped{false};  // see consoleDropped()

// A pipe or a terminal is opened again through /proc: O_NONBLOCK on the description we
// were given would reach the shell and whoever else shares it. A regular file keeps its
// own (it does not stall, and its offset is shared); a socket cannot be opened again.
Outlet ownOutlet(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return {fd};
  if (S_ISSOCK(st.st_mode)) return {fd, true};
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return {fd};
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  return {own >= 0 ? own : fd};
}

// Waits until `fd` takes more. False, with errno EAGAIN, once the run is interrupted and
// its grace is over: the reader stalled, and what it did not take is dropped.
bool waitWritable(int fd) {
  for (;;) {
    int grace = writeGraceMs();
    if (grace == 0) {
      errno = EAGAIN;
      return false;
    }
    // Until the interrupt, it wakes us too; after it, it would wake us at once.
    pollfd p[2] = {{fd, POLLOUT, 0}, {interruptFd(), POLLIN, 0}};
    int n = ::poll(p, grace < 0 ? 2 : 1, grace);
    if (n < 0 && errno != EINTR) return false;
    if (n > 0 && p[0].revents != 0) return true;  // room, or an error the write tells
  }
}

bool writeOut(Outlet out, std::string_view data, std::size_t* done) {
  std::size_t sent = 0;
  bool ok = true;
  while (sent < data.size()) {
    const char* at = data.data() + sent;
    std::size_t left = data.size() - sent;
    ssize_t n = out.socket ? ::send(out.fd, at, left, MSG_DONTWAIT | MSG_NOSIGNAL)
                           : ::write(out.fd, at, left);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(out.fd)) continue;
    ok = false;
    break;
  }
  if (done) *done = sent;
  return ok;
}

// Touched only by whoever writes: the printer thread while it runs, else the caller.
std::size_t shownColumns = 0;  // length of the status line on screen; 0: none
bool cutInLine = false;        // standard output took part of a line only (see printNow)

// Clears the status line and leaves the cursor at its start. The line was drawn
// shorter than the terminal, but a terminal narrowed since then has re-wrapped it
// over several rows, with the cursor on the last: clear those rows upward. Row by
// row, because clearing to the end of the screen from its top-left corner makes some
// terminals push the whole screen into their scrollback. Into `seq`, without
// allocating (memory may be what ran out); returns the length.
constexpr std::size_t kEraseRoom = 2048;
std::size_t eraseStatus(char (&seq)[kEraseRoom]) {
  constexpr std::string_view kStart = "\r\033[K", kRowUp = "\033[A\033[K";
  std::size_t n = kStart.copy(seq, kStart.size());
  std::size_t width = terminalColumns();
  if (width > 0 && shownColumns > width)
    for (std::size_t up = (shownColumns - 1) / width; up > 0 && n + kRowUp.size() <= kEraseRoom;
         --up)
      n += kRowUp.copy(seq + n, kRowUp.size());
  return n;
}

// The status line is drawn with autowrap off. tmux, for one, reflows its screen for a
// new width before it resizes the pty: a line drawn in between, cut for the old width,
// would wrap onto a row below what the reflow left, and no erase could know of both.
// Unwrapped, it stays on the row the reflow put the cursor on.
constexpr std::string_view kWrapOff = "\033[?7l";
constexpr std::string_view kWrapOn = "\033[?7h";
bool wrapLeftOff = false;  // a draw broke off before turning autowrap back on

// A terminal that took nothing within the grace after an interrupt was paused with
// Ctrl-S: the run is ending, and what it leaves must not be a status line with the
// shell's prompt glued to it. Its output is resumed, as Ctrl-C would have done, once,
// when it is ours to resume (the foreground's). Ctrl-S is undone only by Ctrl-Q or by
// turning flow control off (TCOON undoes TCOOFF alone): IXON goes off for a moment.
bool resumePausedTerminal(int fd) {
  static bool tried = false;
  if (tried || errno != EAGAIN || writeGraceMs() != 0) return false;
  tried = true;
  termios was{};
  if (isatty(fd) != 1 || tcgetpgrp(fd) != getpgrp() || tcgetattr(fd, &was) != 0) return false;
  tcflow(fd, TCOON);
  if (!(was.c_iflag & IXON)) return true;
  termios off = was;
  off.c_iflag &= ~IXON;
  bool resumed = tcsetattr(fd, TCSANOW, &off) == 0;
  tcsetattr(fd, TCSANOW, &was);
  return resumed;
}

void eraseNow() {
  if (shownColumns == 0 && !wrapLeftOff) return;
  char seq[kWrapOn.size() + kEraseRoom];
  std::size_t n = wrapLeftOff ? kWrapOn.copy(seq, kWrapOn.size()) : 0;
  if (shownColumns > 0) {
    char erase[kEraseRoom];
    std::size_t e = eraseStatus(erase);
    std::copy(erase, erase + e, seq + n);
    n += e;
  }
  bool erased = writeOut(stderrOutlet, {seq, n}, nullptr);
  if (!erased && resumePausedTerminal(stderrOutlet.fd))
    erased = writeOut(stderrOutlet, {seq, n}, nullptr);
  wrapLeftOff = !erased && wrapLeftOff;
  shownColumns = 0;
}

// A console given up on after Ctrl-C may have taken part of a line: what comes next
// starts on a line of its own. Allocates nothing.
void printNow(std::string_view text) {
  eraseNow();
  std::size_t sent = 0;
  if (cutInLine) {
    if (!writeOut(stdoutOutlet, "\n", &sent)) {
      if (interrupted()) dropped = true;
      return;
    }
    cutInLine = false;
  }
  if (!writeOut(stdoutOutlet, text, &sent) && interrupted()) dropped = true;
  if (sent > 0) cutInLine = text[sent - 1] != '\n';
}

void drawNow(std::string_view text) {
  std::string line;
  try {
    char erase[kEraseRoom];
    std::size_t e = eraseStatus(erase);
    line.reserve(kWrapOff.size() + e + text.size() + kWrapOn.size());
    line.append(kWrapOff).append(erase, e).append(text).append(kWrapOn);
  } catch (const std::bad_alloc&) {
    eraseNow();  // a status line missed is no loss; a stale one would be
    return;
  }
  std::size_t sent = 0;
  bool whole = writeOut(stderrOutlet, line, &sent);
  // Nothing taken: the line shown before is still there. Part of it: a piece of either.
  if (whole) shownColumns = text.size();
  else if (sent > 0) shownColumns = std::max(shownColumns, text.size());
  if (sent > 0) wrapLeftOff = !whole;
}

// The printer: lines queue up here and one thread writes them out in order.
struct Printer {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> lines;
  std::optional<std::string> status;  // to draw next; empty text: erase
  // The lines being written, swapped with `lines`: made once, so that the printer's
  // own turns allocate nothing but the text it joins.
  std::deque<std::string> batch;
  bool running = false;
  bool stopping = false;
  bool erased = false;             // the last erase asked for is done (holdStatus())
  std::condition_variable done;    // ... said here
  std::thread thread;
};

// The process is stopping (Ctrl-Z): no status line is drawn until it goes on.
std::atomic<bool> statusHeld{false};

Printer printer;

// Whole lines, many a write: a reader sees the same bytes, sooner. Short of memory
// for the joined text, a line a write: an exception here would end the process, and
// every line not yet written with it.
void printBatch(const std::deque<std::string>& batch) {
  std::string text;
  try {
    for (const std::string& line : batch) text += line;
  } catch (const std::bad_alloc&) {
    for (const std::string& line : batch) printNow(line);
    return;
  }
  printNow(text);
}

void runPrinter() {
  std::unique_lock lock(printer.mutex);
  for (;;) {
    printer.wake.wait(lock, [] {
      return !printer.lines.empty() || printer.status || printer.stopping;
    });
    if (!printer.lines.empty()) {
      printer.batch.swap(printer.lines);
      lock.unlock();
      printBatch(printer.batch);
      printer.batch.clear();
      lock.lock();
      continue;  // more lines may have come meanwhile: they go before any status
    }
    if (printer.status) {
      std::string text = std::move(*printer.status);
      printer.status.reset();
      lock.unlock();
      if (text.empty()) eraseNow();
      else if (!statusHeld) drawNow(text);
      lock.lock();
      if (text.empty()) {
        printer.erased = true;
        printer.done.notify_all();
      }
      continue;
    }
    if (printer.stopping) return;
  }
}

// Queues `text` as a line (status false) or as the next status (true). False when the
// printer is not running and the caller must write itself.
bool queue(std::string_view text, bool status) {
  std::lock_guard lock(printer.mutex);
  if (!printer.running) return false;
  if (!status) printer.lines.emplace_back(text);
  // A status held back must not take the place of the erase that holds it.
  else if (text.empty() || !statusHeld) printer.status = std::string(text);
  printer.wake.notify_one();
  return true;
}

}  // namespace

std::string colourLine(std::string_view colour, std::string_view text) {
  std::string line;
  line.reserve(colour.size() + text.size() + kReset.size() + 1);
  line.append(colour).append(text).append(kReset).push_back('\n');
  return line;
}

std::string withControlsShown(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  auto escape = [&shown](unsigned code) {
    char e[8];
    std::snprintf(e, sizeof e, "\\u%04x", code);
    shown += e;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      escape(c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) {
      // U+0080 to U+009F in UTF-8: CSI, OSC and the rest, which some terminals obey.
      escape(static_cast<unsigned char>(text[++i]));
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

std::size_t terminalColumns() {
  winsize ws{};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

bool writeAll(int fd, std::string_view data, std::size_t* done) {
  return writeOut({fd}, data, done);
}

bool consoleDropped() { return dropped; }

void printError(std::string_view text) {
  eraseNow();
  (void)writeOut(stderrOutlet, text, nullptr);
}

void printLine(std::string_view text) {
  if (!queue(text, false)) printNow(text);
}

void printLineOnce(std::string_view text) {
  if (stdoutOutlet.socket)
    (void)!::send(stdoutOutlet.fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  else
    (void)!::write(stdoutOutlet.fd, text.data(), text.size());
}

void showStatus(std::string_view text) {
  if (text.empty()) return;
  if (!queue(text, true)) drawNow(text);
}

void clearStatus() {
  if (!queue("", true)) eraseNow();
}

void holdStatus() {
  statusHeld = true;
  std::unique_lock lock(printer.mutex);
  if (!printer.running) return;  // no status line is drawn without the printer
  printer.erased = false;
  printer.status = std::string();
  printer.wake.notify_one();
  // A console that takes nothing (Ctrl-S) must not keep the process from stopping.
  printer.done.wait_for(lock, std::chrono::milliseconds(500), [] { return printer.erased; });
}

void releaseStatus() { statusHeld = false; }

bool startPrinter() {
  std::lock_guard lock(printer.mutex);
  if (printer.running) return true;
  static bool ownOutlets = false;
  if (!ownOutlets) {
    ownOutlets = true;
    stdoutOutlet = ownOutlet(STDOUT_FILENO);
    stderrOutlet = ownOutlet(STDERR_FILENO);
  }
  printer.stopping = false;
  try {
    printer.thread = std::thread(runPrinter);
  } catch (const std::system_error&) {
    return false;
  }
  pthread_setname_np(printer.thread.native_handle(), "vetra-printer");
  printer.running = true;
  return true;
}

void stopPrinter() {
  {
    std::lock_guard lock(printer.mutex);
    if (!printer.running) return;
    printer.stopping = true;
    printer.wake.notify_one();
  }
  printer.thread.join();
  std::lock_guard lock(printer.mutex);
  printer.running = false;
}

}  // namespace vetra
