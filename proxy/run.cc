#include "run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "console.h"
#include "duration.h"
#include "interrupt.h"
#include "lines.h"
#include "probe.h"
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

struct Reading {
  std::unordered_set<std::string> seenLines;
  std::int64_t duplicateCount = 0;
};

void showProgress(Progress& progress, const Reading& r, const ProbeSet& probes,
                  const ProbeResults& results) {
  ProgressFigures f;
  f.linesRead = static_cast<std::int64_t>(r.seenLines.size()) + r.duplicateCount;
  f.probesDone = results.finished;
  f.probesStarted = results.requested;
  f.working = results.working;
  f.failed = results.unavailableCount;
  f.inFlight = static_cast<std::int64_t>(probes.inFlight());
  progress.update(f);
}

void takeLine(Reading& r, ProbeSet& probes, std::string_view line) {
  auto [it, fresh] = r.seenLines.emplace(line);
  if (!fresh) {
    ++r.duplicateCount;
    return;
  }
  if (isValidProxyFormat(line)) probes.probeProxy(line);
}

// Reads the whole input, starting each probe as its line arrives. The loop takes a
// turn between chunks, so time limits fire and answers are taken while a long list
// (or a slow pipe) is still being read.
void readProxies(int fd, Reading& r, ProbeSet& probes, const ProbeResults& results,
                 Progress& progress) {
  bool pollable = probes.watch(fd);  // a pipe or a terminal; files are always ready
  if (pollable) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  LineSplitter splitter;
  auto onLine = [&](std::string_view line) { takeLine(r, probes, line); };
  std::string buf(kReadChunk, '\0');
  bool ready = true;
  for (;;) {
    if (ready) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        if (!feedLines(splitter, std::string_view(buf.data(), static_cast<size_t>(n)), onLine))
          break;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;  // end of input, or a read error: what was read still counts
      } else if (errno == EAGAIN) {
        ready = false;
      }
    }
    bool readable = probes.pollOnce(ready ? 0 : progress.maxWaitMs());
    showProgress(progress, r, probes, results);
    if (interrupted()) break;
    ready = ready || readable || !pollable;
  }
  if (!interrupted()) finishLines(splitter, onLine);
  if (pollable) probes.unwatch(fd);
}

}  // namespace

bool isValidProxyFormat(std::string_view line) {
  std::size_t colon = line.rfind(':');
  if (colon == std::string_view::npos) return false;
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
  std::string_view port = line.substr(colon + 1);
  return !host.empty() && isInt64(port);
}

// Writes every working line taken so far, one write per line. A failed write loses
// that line only; the rest still go out.
void writeProxies(std::deque<std::string>& resultQueue, int out) {
  for (std::string& line : resultQueue) {
    line += '\n';
    (void)writeAll(out, line);
  }
  resultQueue.clear();
}

// Drives the probes until every started one has ended, writing each working line as
// it arrives: the reading is over, so nothing holds the writer back any more.
void closeWhenDone(ProbeSet& probes, ProbeResults& results, int out, const Reading& r,
                   Progress& progress) {
  writeProxies(results.resultQueue, out);
  while (!probes.done()) {
    if (interrupted()) probes.stopAll();
    else probes.pollOnce(progress.maxWaitMs());
    writeProxies(results.resultQueue, out);
    showProgress(progress, r, probes, results);
  }
  progress.finish();
}

int runMain(int argc, char** argv) {
  if (argc != 4) {
    printLine("Usage: ./vetra 输入文件 输出文件 代理超时时间\n");
    return 0;
  }
  std::optional<std::int64_t> limit = parseDuration(argv[3]);
  if (!limit) {
    printLine(std::string(kRed) + "错误: 代理超时时间参数错误" + std::string(kReset) + "\n");
    return 0;
  }
  proxyTimeout = *limit;
  int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    printLine(std::string(kRed) + "打开输入文件时出错" + std::string(kReset) + "\n");
    return 0;
  }
  int out = ::open(argv[2], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    printLine(std::string(kRed) + "创建输出文件时出错" + std::string(kReset) + "\n");
    ::close(in);
    return 0;
  }
  // A reader that went away must not end the run: console writes just fail.
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  catchInterrupts();

  std::int64_t total = 0, duplicates = 0, unavailable = 0, runTime = 0;
  {
    ProbeResults results;
    ProbeSet probes(results);
    std::string err;
    if (!probes.init(&err)) {
      printLine(std::string(kRed) + "初始化失败: " + err + std::string(kReset) + "\n");
      ::close(out);
      ::close(in);
      return 0;
    }
    Reading reading;
    Progress progress;
    auto start = Clock::now();
    readProxies(in, reading, probes, results, progress);
    closeWhenDone(probes, results, out, reading, progress);
    runTime = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    total = static_cast<std::int64_t>(reading.seenLines.size());
    duplicates = reading.duplicateCount;
    unavailable = results.unavailableCount;
  }
  // What was found is on disk: from here a signal may end the process as usual.
  releaseInterrupts();
  std::int64_t available = countAvailableProxies(argv[2]);
  printSummary(total, available, duplicates, unavailable, argv[2], runTime);
  ::close(out);
  ::close(in);
  curl_global_cleanup();
  return 0;
}

}  // namespace vetra
