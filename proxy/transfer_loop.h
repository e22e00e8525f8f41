// One event loop for many libcurl transfers: epoll for sockets, a timerfd for
// libcurl's timeouts, and a budget of file descriptors so that transfers wait for
// room instead of failing when the process runs out of them. It knows nothing about
// what the transfers fetch.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vetra {

// The loop's view of a transfer; the owner embeds it in its own record.
struct Transfer {
  CURL* easy = nullptr;
  Transfer* prev = nullptr;  // the loop's list of running transfers
  Transfer* next = nullptr;
  std::uint16_t weight = 1;  // descriptors it may hold at once
  std::uint16_t shard = 0;   // which multi handle runs it
  bool starved = false;      // the system refused it a socket: not the peer's fault
};

class TransferLoop {
 public:
  // Called once per finished transfer, after it left its multi handle.
  using DoneFn = void (*)(void* ctx, Transfer* t, CURLcode result);

  TransferLoop() = default;
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // Creates the epoll set, the timer and the multi handles and sizes the budget from
  // the open-file limit. Returns false and fills *err on failure.
  bool init(DoneFn onDone, void* ctx, std::string* err);

  // True when a transfer of `weight` descriptors fits the budget now.
  bool hasRoom(int weight) const { return used_ + weight <= budget_ || used_ == 0; }

  // Starts a configured transfer. Returns false if libcurl refuses it.
  bool add(Transfer* t);

  // Ends every running transfer now; each is reported done with CURLE_ABORTED_BY_CALLBACK.
  void abortAll();

  // Watches another descriptor (the input) for readability. Returns false when it
  // cannot be polled (a regular file or a directory: always readable anyway).
  bool watch(int fd);
  void unwatch(int fd);

  // One turn: waits up to timeoutMs (-1: until something happens), lets libcurl act
  // on what happened and reports finished transfers. Returns true when the watched
  // descriptor is readable.
  bool pollOnce(int timeoutMs);

  std::size_t running() const { return running_; }
  int budget() const { return budget_; }

  // One multi handle and what the loop knows of it. libcurl closes a connection
  // with a scan over every connection group its multi handle holds, and each proxy
  // is a group of its own; spreading transfers over several handles keeps that
  // scan short.
  struct Shard {
    TransferLoop* loop;
    std::uint16_t index;
    CURLM* multi;
    std::int64_t deadline = -1;  // when libcurl wants its timeout call, ns; -1: never
  };

 private:
  static int onSocket(CURL* easy, curl_socket_t s, int what, void* shard, void* socketp);
  static int onTimerChange(CURLM* multi, long timeoutMs, void* shard);
  static curl_socket_t openSocket(void* transfer, curlsocktype purpose, curl_sockaddr* addr);
  void onTimer();
  void armTimer();
  void reportDone();
  void finish(Transfer* t, CURLcode result);

  std::vector<std::unique_ptr<Shard>> shards_;
  std::size_t nextShard_ = 0;
  int epfd_ = -1;
  int timerfd_ = -1;
  std::int64_t armedAt_ = -1;  // deadline the timerfd holds, ns on CLOCK_MONOTONIC
  int watched_ = -1;
  DoneFn onDone_ = nullptr;
  void* ctx_ = nullptr;
  int budget_ = 0;
  int used_ = 0;
  std::size_t running_ = 0;
  Transfer* first_ = nullptr;
  std::vector<std::pair<Transfer*, CURLcode>> finished_;  // reused by reportDone
};

}  // namespace vetra
