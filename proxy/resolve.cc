#include "resolve.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <mutex>
#include <new>

#include "transfer_loop.h"

namespace vetra {
namespace {

// Lookups asked and not answered yet, per loop. Each is one or two queries (A, and AAAA
// where this host has IPv6), and the queries of a loop turn leave together. A local
// name server's socket holds a couple of hundred queries before the kernel drops the
// next ones (dnsmasq's, at the default receive buffer, dropped some with 64 a loop on
// two loops: 256 queries); one busy with the ones it has is kept busy by fewer (16 and
// 32 a loop resolved 10,000 names as fast).
constexpr std::size_t kMaxAsked = 32;
// A lookup not answered within its first try's wait, or passed by the answer to a later
// one, has most likely lost a query: it no longer counts against the bound above (its
// name server is not holding it), or a few lost queries would slow every other lookup
// down. Those are bounded apart, so that a name server that does not answer is not
// asked ever more.
constexpr std::size_t kMaxUnanswered = 256;

// The channel's sockets: one UDP socket per name server, and a TCP one for an answer
// that does not fit in UDP.
constexpr int kChannelWeight = 2;

std::once_flag libraryOnce;

// As libcurl decides whether to ask for IPv6 addresses at all.
bool ipv6Works() {
  int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  close(s);
  return true;
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Whether this host has a route to `a`: a datagram socket connects only then.
bool routable(const Address& a) {
  int s = socket(a.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_storage to = a.addr;
  if (to.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(to).sin6_port = htons(9);
  else reinterpret_cast<sockaddr_in&>(to).sin_port = htons(9);
  bool ok = connect(s, reinterpret_cast<const sockaddr*>(&to), a.length) == 0;
  close(s);
  return ok;
}

// getaddrinfo sorts a name's addresses by RFC 6724. For a list of one family the order
// the name server or the hosts file gave stands; across families the rules that decide
// are "avoid unusable destinations" (a family this host has no route for goes last) and
// precedence (IPv6 before IPv4). One check per family, for mixed lists only: c-ares's own
// sort would cost four system calls per address of every name.
void orderAddresses(AddressList& list) {
  auto v6 = std::find_if(list.begin(), list.end(),
                         [](const Address& a) { return a.addr.ss_family == AF_INET6; });
  auto v4 = std::find_if(list.begin(), list.end(),
                         [](const Address& a) { return a.addr.ss_family == AF_INET; });
  if (v6 == list.end() || v4 == list.end()) return;
  int first = routable(*v6) || !routable(*v4) ? AF_INET6 : AF_INET;
  std::stable_partition(list.begin(), list.end(),
                        [first](const Address& a) { return a.addr.ss_family == first; });
}

Resolved statusOf(int status) {
  switch (status) {
    case ARES_SUCCESS:
      return Resolved::Addresses;
    case ARES_ETIMEOUT:
      return Resolved::TimedOut;
    case ARES_ENOMEM:
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return Resolved::Failed;
    default:  // no such name, no address, an error answer, a server port refused
      return Resolved::NotFound;
  }
}

}  // namespace

struct Resolver::Lookup {
  Resolver* owner;
  std::string name;
  Waiter* first = nullptr;
  Waiter* last = nullptr;
  bool asked = false;
  std::int64_t askedAt = 0;  // ns on the loop's clock
  Answer answer;
};

// The first try waits limit/(32 n) for an answer from each of the n servers, and c-ares
// doubles that wait at each round: with five rounds the last gives up after 31/32 of
// the limit. For T = 3 s and one server the query goes again after 0.09, 0.28, 0.66 and
// 1.41 s, so a query lost two or three times still leaves most of the limit for the
// probe, where the system's own five seconds would have left none. A late answer to an
// earlier try still counts (a retry keeps the query's id), so a short first wait costs a
// few packets, never an answer. Five rounds: at 5 % of queries lost, a name fails for
// want of an answer about once in 1.6 million lookups (with four, once in 80,000: on
// 10,000 names, a lost proxy every few runs, as a lookup waits for both families).
int Resolver::firstTimeoutMs(std::int64_t limitNs, int servers) {
  std::int64_t ms = limitNs / 1000000 / (32 * std::max(servers, 1));
  return static_cast<int>(std::clamp<std::int64_t>(ms, 10, 30000));
}

Resolver::~Resolver() {
  destroying_ = true;
  if (channel_) ares_destroy(channel_);  // answers every lookup asked, with EDESTRUCTION
  for (Lookup* l : waiting_) delete l;
  for (Lookup* l : answered_) delete l;
  if (holdsDescriptors_) loop_->holdFixed(-kChannelWeight);
}

bool Resolver::init(TransferLoop* loop, std::int64_t limitNs, AskedFn asked,
                    AnsweredFn answered, void* ctx, std::string* err) {
  loop_ = loop;
  askedFn_ = asked;
  answeredFn_ = answered;
  ctx_ = ctx;
  std::call_once(libraryOnce, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  family_ = ipv6Works() ? AF_UNSPEC : AF_INET;

  // The hosts file first (read here, once), then the name servers, as the system's
  // resolver.
  readHosts();
  char lookups[] = "b";
  ares_options options{};
  options.lookups = lookups;
  int mask = ARES_OPT_LOOKUPS;
  if (limitNs > 0) {
    // The schedule depends on how many servers resolv.conf names: read it once first.
    ares_channel probe = nullptr;
    int servers = 1;
    if (ares_init_options(&probe, &options, mask) == ARES_SUCCESS) {
      ares_addr_node* list = nullptr;
      if (ares_get_servers(probe, &list) == ARES_SUCCESS) {
        servers = 0;
        for (ares_addr_node* n = list; n; n = n->next) ++servers;
        ares_free_data(list);
      }
      ares_destroy(probe);
    }
    options.timeout = firstTimeoutMs(limitNs, servers);
    firstWaitNs_ = static_cast<std::int64_t>(options.timeout) * 1000000;
    options.tries = kTries;
    mask |= ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  }
  options.sock_state_cb = onSockState;
  options.sock_state_cb_data = this;
  // Its sockets stay open between bursts of names rather than closing each time the
  // last lookup is answered.
  options.flags = ARES_FLAG_STAYOPEN;
  mask |= ARES_OPT_SOCK_STATE_CB | ARES_OPT_FLAGS;
  int status = ares_init_options(&channel_, &options, mask);
  if (status != ARES_SUCCESS) {
    channel_ = nullptr;
    *err = std::string("name resolver: ") + ares_strerror(status);
    return false;
  }
  sockets_.attach(channel_);
  return true;
}

void Resolver::lookup(std::string_view name, Waiter* w) {
  Answer fromFile;
  if (fromHosts(lowerCase(std::string(name)), &fromFile)) {
    w->lookup = nullptr;
    askedFn_(ctx_, w);
    answeredFn_(ctx_, w, fromFile);
    return;
  }
  Lookup* l;
  auto it = byName_.find(std::string(name));
  if (it != byName_.end()) {
    l = it->second;
  } else {
    l = new Lookup{this, std::string(name), nullptr, nullptr, false, 0, {}};
    try {
      byName_.emplace(l->name, l);
      waiting_.push_back(l);
    } catch (...) {
      byName_.erase(l->name);
      delete l;
      throw;
    }
  }
  w->lookup = l;
  w->next = nullptr;
  w->prev = l->last;
  (l->last ? l->last->next : l->first) = w;
  l->last = w;
  if (l->asked) askedFn_(ctx_, w);  // joins a lookup under way: its time starts now
  else askWaiting();
  tellAnswered();
}

void Resolver::forget(Waiter* w) {
  Lookup* l = w->lookup;
  if (!l) return;
  (w->prev ? w->prev->next : l->first) = w->next;
  (w->next ? w->next->prev : l->last) = w->prev;
  w->prev = w->next = nullptr;
  w->lookup = nullptr;
  if (l->first || l->asked) return;
  // Nobody waits for a name not asked yet: it is not asked at all.
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), l));
  byName_.erase(l->name);
  delete l;
}

// Asks the waiting names while there is room. A name in the hosts file is answered
// from inside ares_getaddrinfo; answers are told after, never from inside c-ares.
void Resolver::askWaiting() {
  if (waiting_.empty()) {
    sockets_.flush();
    return;
  }
  std::int64_t now = TransferLoop::nowNs();
  while (!young_.empty() && young_.front()->askedAt + firstWaitNs_ <= now) young_.pop_front();
  while (young_.size() < kMaxAsked && asked_ < kMaxUnanswered && !waiting_.empty()) {
    Lookup* l = waiting_.front();
    young_.push_back(l);  // first: it may throw
    waiting_.pop_front();
    l->asked = true;
    l->askedAt = now;
    ++asked_;
    for (Waiter* w = l->first; w; w = w->next) askedFn_(ctx_, w);
    // Room for its answer now: the callback that gives it must not allocate.
    answered_.reserve(answered_.size() + asked_);
    if (!holdsDescriptors_) {
      loop_->holdFixed(kChannelWeight);
      holdsDescriptors_ = true;
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = family_;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_NOSORT;  // see orderAddresses()
    ares_getaddrinfo(channel_, l->name.c_str(), nullptr, &hints, onAnswer, l);
  }
  sockets_.flush();
}

void Resolver::onAnswer(void* lookup, int status, int, ares_addrinfo* result) {
  auto* l = static_cast<Lookup*>(lookup);
  Resolver* self = l->owner;
  --self->asked_;
  // A name server answers in the order it was asked: the lookups asked before this one
  // and still unanswered have most likely lost a query, and it no longer holds them.
  auto young = std::find(self->young_.begin(), self->young_.end(), l);
  if (young != self->young_.end()) self->young_.erase(self->young_.begin(), young + 1);
  if (self->destroying_) {
    ares_freeaddrinfo(result);
    delete l;
    return;
  }
  self->byName_.erase(l->name);  // the next probe of this name asks again
  Answer& a = l->answer;
  a.status = statusOf(status);
  if (a.status == Resolved::Addresses) {
    try {
      auto list = std::make_shared<AddressList>();
      for (ares_addrinfo_node* n = result ? result->nodes : nullptr; n; n = n->ai_next) {
        if (n->ai_family != AF_INET && n->ai_family != AF_INET6) continue;
        Address address{};
        std::memcpy(&address.addr, n->ai_addr, std::min<std::size_t>(n->ai_addrlen, sizeof address.addr));
        address.length = n->ai_addrlen;
        list->push_back(address);
      }
      orderAddresses(*list);
      if (list->empty()) a.status = Resolved::NotFound;
      else a.addresses = std::move(list);
    } catch (const std::bad_alloc&) {
      a.status = Resolved::Failed;
    }
  }
  ares_freeaddrinfo(result);
  // Room for it was made when it was asked: see tellAnswered().
  self->answered_.push_back(l);
}

// The hosts file as getaddrinfo reads it: an address, then the names it stands for, a
// "#" starting a comment; a name on several lines has all their addresses, in order.
void Resolver::readHosts() {
  std::ifstream file("/etc/hosts");
  std::string line;
  while (std::getline(file, line)) {
    line.erase(std::min(line.find('#'), line.size()));
    std::istringstream fields(line);
    std::string text, name;
    if (!(fields >> text)) continue;
    Address a{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      a.length = sizeof *v4;
    } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
      if (family_ == AF_INET) continue;
      v6->sin6_family = AF_INET6;
      a.length = sizeof *v6;
    } else {
      continue;
    }
    while (fields >> name) {
      auto& list = hosts_[lowerCase(name)];
      if (!list) list = std::make_shared<AddressList>();
      list->push_back(a);
    }
  }
  for (auto& [name, list] : hosts_) orderAddresses(*list);
}

bool Resolver::fromHosts(const std::string& name, Answer* answer) const {
  if (hosts_.empty()) return false;
  // A name written with its final dot is the same name.
  auto it = hosts_.find(!name.empty() && name.back() == '.' ? name.substr(0, name.size() - 1)
                                                             : name);
  if (it == hosts_.end()) return false;
  answer->status = Resolved::Addresses;
  answer->addresses = it->second;
  return true;
}

// Each waiter once, one at a time, so that an owner that throws leaves the rest for the
// next call and none is told twice.
void Resolver::tellAnswered() {
  while (!answered_.empty()) {
    Lookup* l = answered_.back();
    while (Waiter* w = l->first) {
      l->first = w->next;
      if (l->first) l->first->prev = nullptr;
      else l->last = nullptr;
      w->prev = w->next = nullptr;
      w->lookup = nullptr;
      answeredFn_(ctx_, w, l->answer);
    }
    answered_.pop_back();
    delete l;
  }
}

void Resolver::onSockState(void* self, ares_socket_t fd, int readable, int writable) {
  auto* r = static_cast<Resolver*>(self);
  r->loop_->watchResolver(fd, readable != 0, writable != 0);
}

void Resolver::onSocket(int fd, std::uint32_t events) {
  bool in = events & (EPOLLIN | EPOLLERR | EPOLLHUP);
  bool out = events & EPOLLOUT;
  ares_process_fd(channel_, in ? fd : ARES_SOCKET_BAD, out ? fd : ARES_SOCKET_BAD);
  // c-ares stops reading at an answer from a stranger: what we read past it is still
  // to be handed over, and the kernel will not say the socket is readable for it.
  // Each pass takes one at least (unless c-ares has given up on the socket): bounded.
  for (unsigned i = 0; in && i < ResolverSockets::kBatch && sockets_.holds(fd); ++i)
    ares_process_fd(channel_, fd, ARES_SOCKET_BAD);
  askWaiting();
  tellAnswered();
}

void Resolver::onDue() {
  ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  askWaiting();
  tellAnswered();
}

std::int64_t Resolver::due() const {
  if (asked_ == 0) return -1;
  timeval tv;
  timeval* left = ares_timeout(channel_, nullptr, &tv);
  if (!left) return -1;
  // c-ares times a query out once its time has passed, not at it: a millisecond later,
  // the loop wakes once, not once too early and again.
  return TransferLoop::nowNs() + static_cast<std::int64_t>(left->tv_sec) * 1000000000 +
         static_cast<std::int64_t>(left->tv_usec) * 1000 + 1000000;
}

}  // namespace vetra
