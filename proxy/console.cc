#include "console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace vetra {
namespace {

// Touched only by whoever writes: the printer thread while it runs, else the caller.
std::size_t shownColumns = 0;  // length of the status line on screen; 0: none

// Clears the status line and leaves the cursor at its start. The line was drawn
// shorter than the terminal, but a terminal narrowed since then has re-wrapped it
// over several rows, with the cursor on the last: clear those rows upward. Row by
// row, because clearing to the end of the screen from its top-left corner makes some
// terminals push the whole screen into their scrollback.
std::string eraseStatus() {
  std::string seq = "\r\033[K";
  std::size_t width = terminalColumns();
  if (width > 0 && shownColumns > width)
    for (std::size_t up = (shownColumns - 1) / width; up > 0; --up) seq += "\033[A\033[K";
  return seq;
}

void eraseNow() {
  if (shownColumns == 0) return;
  (void)writeAll(STDERR_FILENO, eraseStatus());
  shownColumns = 0;
}

void printNow(std::string_view text) {
  eraseNow();
  (void)writeAll(STDOUT_FILENO, text);
}

void drawNow(std::string_view text) {
  std::string line = eraseStatus();
  line += text;
  shownColumns = writeAll(STDERR_FILENO, line) ? text.size() : 0;
}

// The printer: lines queue up here and one thread writes them out in order.
struct Printer {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> lines;
  std::optional<std::string> status;  // to draw next; empty text: erase
  bool running = false;
  bool stopping = false;
  std::thread thread;
};

Printer printer;

void runPrinter() {
  std::unique_lock lock(printer.mutex);
  for (;;) {
    printer.wake.wait(lock, [] {
      return !printer.lines.empty() || printer.status || printer.stopping;
    });
    if (!printer.lines.empty()) {
      std::deque<std::string> batch;
      batch.swap(printer.lines);
      lock.unlock();
      // Whole lines, many a write: a reader sees the same bytes, sooner.
      std::string text;
      for (const std::string& line : batch) text += line;
      printNow(text);
      lock.lock();
      continue;  // more lines may have come meanwhile: they go before any status
    }
    if (printer.status) {
      std::string text = std::move(*printer.status);
      printer.status.reset();
      lock.unlock();
      if (text.empty()) eraseNow();
      else drawNow(text);
      lock.lock();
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
  if (status) printer.status = std::string(text);
  else printer.lines.emplace_back(text);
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

std::size_t terminalColumns() {
  winsize ws{};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

bool writeAll(int fd, std::string_view data, std::size_t* done) {
  std::size_t sent = 0;
  bool ok = true;
  while (sent < data.size()) {
    ssize_t n = ::write(fd, data.data() + sent, data.size() - sent);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  if (done) *done = sent;
  return ok;
}

void printLine(std::string_view text) {
  if (!queue(text, false)) printNow(text);
}

void showStatus(std::string_view text) {
  if (text.empty()) return;
  if (!queue(text, true)) drawNow(text);
}

void clearStatus() {
  if (!queue("", true)) eraseNow();
}

bool startPrinter() {
  std::lock_guard lock(printer.mutex);
  if (printer.running) return true;
  printer.stopping = false;
  try {
    printer.thread = std::thread(runPrinter);
  } catch (const std::system_error&) {
    return false;
  }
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
