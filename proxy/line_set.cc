#include "line_set.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace vetra {

namespace {

// A record in the arena: the line's length in 2 bytes, then its bytes. Growing the
// table hashes the kept lines again, reading the arena in order: keeping each hash
// would cost 6 more bytes a line (a quarter of the set) to save about one short hash
// per line over the whole run.
constexpr std::size_t kHeaderBytes = 2;

// Arena blocks are large and never move, so a position (block index, offset) stays
// valid for the life of the set.
constexpr unsigned kBlockShift = 22;
constexpr std::size_t kBlockBytes = std::size_t{1} << kBlockShift;

// A slot: arena position + 1 in the low 48 bits, the hash's top 16 bits above them, so
// most slots of a probe run are told apart without touching the arena.
constexpr std::uint64_t kTagBits = ~std::uint64_t{0} << 48;
constexpr std::uint64_t kWhereBits = ~kTagBits;

// The slot index comes from hash bits 16..47, apart from the tag bits.
constexpr std::size_t kFirstSlots = 512;
constexpr std::size_t kMaxSlots = std::size_t{1} << 32;

static_assert(LineSet::kMaxLength <= 0xffff);
static_assert(kHeaderBytes + LineSet::kMaxLength <= kBlockBytes);

// Anonymous mappings rather than the heap: the tables and blocks are large, come back
// zeroed, and go back to the system the moment they are released. Large ones ask for
// huge pages: a table is read at random, and with small pages nearly every look-up of
// a big one missed the TLB, and filling it took a page fault per 4 KiB.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

void* mapBytes(std::size_t bytes, bool huge) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (huge && bytes >= kHugePageBytes) madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

void unmapBytes(void* p, std::size_t bytes) {
  if (p) munmap(p, bytes);
}

std::size_t lengthAt(const char* record) {
  std::uint16_t length;
  std::memcpy(&length, record, sizeof length);
  return length;
}

// splitmix64: a bijection that spreads every bit of the state over the whole output.
std::uint64_t nextKey(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

// A seed from the kernel's random source. Without it (early in boot, before the source
// is ready, or a sandbox that refuses the call) the clocks and the addresses that
// address-space randomisation moves stand in: guessable by someone on this machine at
// this moment, but nothing a list written beforehand can know.
std::uint64_t drawSeed() {
  std::uint64_t seed = 0;
  ssize_t got;
  do got = getrandom(&seed, sizeof seed, GRND_NONBLOCK);
  while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof seed)) return seed;
  timespec real{}, steady{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_MONOTONIC, &steady);
  auto nanoseconds = [](const timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000 +
           static_cast<std::uint64_t>(t.tv_nsec);
  };
  std::uint64_t state = nanoseconds(real);
  state = nextKey(state) ^ nanoseconds(steady);
  state = nextKey(state) ^ reinterpret_cast<std::uintptr_t>(&seed);
  state = nextKey(state) ^ reinterpret_cast<std::uintptr_t>(&drawSeed);
  return nextKey(state);
}

}  // namespace

LineSet::LineSet() : LineSet(drawSeed()) {}

// Two keys, each a scrambled form of the seed, so a small or a zero seed keys the hash
// as well as any other, and the two keys differ by no fixed pattern.
LineSet::LineSet(std::uint64_t seed) {
  key0_ = nextKey(seed);
  key1_ = nextKey(seed);
}

// A few unmaps, however many lines were read: nothing is freed line by line, so the
// summary of a run of millions follows the probing at once.
LineSet::~LineSet() {
  unmapBytes(slots_, slots_ ? (mask_ + 1) * sizeof *slots_ : 0);
  for (const Block& b : blocks_) unmapBytes(b.base, kBlockBytes);
}

// A multiply-fold hash: each 64-bit multiply spreads every input bit over the whole
// product, and folding its halves keeps them all. Short lines, the common case, take one
// or two loads and two multiplies, with no call and no loop. Both operands of every
// inner multiply are masked with a key: a line that zeroes one of them (and with it the
// product, whatever the other holds) must contain that key, which nobody outside this
// process knows.
std::uint64_t LineSet::hashOf(std::string_view line) const {
  constexpr std::uint64_t kOdd = 0xbf58476d1ce4e5b9;
  auto fold = [](std::uint64_t a, std::uint64_t b) {
    unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  };
  auto load = [](const unsigned char* p, std::size_t bytes) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, bytes);
    return v;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const std::size_t n = line.size();
  const std::uint64_t key1 = key1_;
  std::uint64_t a = 0, b = 0, h = key0_;
  if (n > 16) {
    std::size_t left = n;
    for (; left > 16; left -= 16, p += 16) h = fold(load(p, 8) ^ key1, load(p + 8, 8) ^ h);
    // The last 16 bytes, some of them taken already when fewer remain.
    a = load(p + left - 16, 8);
    b = load(p + left - 8, 8);
  } else if (n >= 8) {
    a = load(p, 8);
    b = load(p + n - 8, 8);
  } else if (n >= 4) {
    a = load(p, 4);
    b = load(p + n - 4, 4);
  } else if (n > 0) {
    a = std::uint64_t{p[0]} << 16 | std::uint64_t{p[n / 2]} << 8 | p[n - 1];
  }
  return fold(kOdd ^ n, fold(a ^ key1, b ^ h));
}

std::size_t LineSet::addBatch(std::span<const std::string_view> lines, Added* added) {
  std::size_t count = std::min(lines.size(), kBatch);
  std::uint64_t hashes[kBatch];
  for (std::size_t i = 0; i < count; ++i) {
    hashes[i] = hashOf(lines[i]);
    if (slots_) __builtin_prefetch(&slots_[(hashes[i] >> 16) & mask_]);
  }
  for (std::size_t i = 0; i < count; ++i) {
    added[i] = add(lines[i], hashes[i]);
    if (added[i] == Added::NoMemory) return i + 1;
  }
  return count;
}

LineSet::Added LineSet::add(std::string_view line, std::uint64_t hash) {
  // No table: none made yet, or it was lost when memory ran out while growing.
  if (!slots_ && (size_ != 0 || !grow())) return Added::NoMemory;
  std::size_t slot;
  if (findOrPlace(hash, line, &slot)) return Added::Repeat;
  if ((size_ + 1) * 4 > (mask_ + 1) * 3) {
    if (!grow()) return Added::NoMemory;
    findOrPlace(hash, line, &slot);  // the line is not there: this finds its free slot
  }
  std::uint64_t where;
  if (!store(line, &where)) return Added::NoMemory;
  slots_[slot] = (where + 1) | (hash & kTagBits);
  ++size_;
  return Added::Fresh;
}

// True when `line` is a member; otherwise `*slot` is the free slot where it belongs.
bool LineSet::findOrPlace(std::uint64_t hash, std::string_view line, std::size_t* slot) const {
  const std::uint64_t tag = hash & kTagBits;
  for (std::size_t i = (hash >> 16) & mask_;; i = (i + 1) & mask_) {
    std::uint64_t s = slots_[i];
    if (s == 0) {
      *slot = i;
      return false;
    }
    if ((s & kTagBits) != tag) continue;
    const char* record = recordAt((s & kWhereBits) - 1);
    // An empty view may have no data pointer at all: memcmp must not see it.
    if (lengthAt(record) == line.size() &&
        (line.empty() || std::memcmp(record + kHeaderBytes, line.data(), line.size()) == 0))
      return true;
  }
}

// Doubles the table, placing every record again from the arena. The old table is
// released first, so the two never hold memory together: the arena is all the new one
// needs. False when there was no memory; the set then still holds every line.
bool LineSet::grow() {
  std::size_t oldCount = slots_ ? mask_ + 1 : 0;
  std::size_t count = slots_ ? oldCount * 2 : kFirstSlots;
  if (count > kMaxSlots) return false;
  unmapBytes(slots_, oldCount * sizeof *slots_);
  slots_ = nullptr;
  for (std::size_t tryCount : {count, oldCount}) {
    if (tryCount == 0) break;
    slots_ = static_cast<std::uint64_t*>(mapBytes(tryCount * sizeof *slots_, true));
    if (!slots_) continue;
    mask_ = tryCount - 1;
    for (std::size_t b = 0; b < blocks_.size(); ++b) placeBlock(b);
    return tryCount == count;
  }
  return false;
}

// Places every record of arena block `b` in the table, a batch at a time with their
// slots fetched together, as in addBatch.
void LineSet::placeBlock(std::size_t b) {
  const Block& block = blocks_[b];
  std::size_t offset = 0;
  while (offset < block.used) {
    std::size_t first[kBatch];
    std::uint64_t slots[kBatch];
    std::size_t count = 0;
    for (; count < kBatch && offset < block.used; ++count) {
      std::size_t length = lengthAt(block.base + offset);
      std::uint64_t hash = hashOf({block.base + offset + kHeaderBytes, length});
      first[count] = (hash >> 16) & mask_;
      slots[count] = ((b << kBlockShift | offset) + 1) | (hash & kTagBits);
      __builtin_prefetch(&slots_[first[count]], 1);
      offset += kHeaderBytes + length;
    }
    for (std::size_t k = 0; k < count; ++k) {
      std::size_t i = first[k];
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = slots[k];
    }
  }
}

std::size_t LineSet::longestRun() const {
  if (!slots_) return 0;
  // Counted from an empty slot, so a run that wraps around the end is taken whole. The
  // table is never more than three quarters full: there is one.
  std::size_t start = 0;
  while (slots_[start] != 0) ++start;
  std::size_t longest = 0, run = 0;
  for (std::size_t k = 1; k <= mask_; ++k) {
    run = slots_[(start + k) & mask_] != 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// Copies the line into the arena; `*where` is its position.
bool LineSet::store(std::string_view line, std::uint64_t* where) {
  std::size_t need = kHeaderBytes + line.size();
  if (blocks_.empty() || kBlockBytes - blocks_.back().used < need) {
    // The first block stays on small pages, so a short list costs what it reads.
    char* base = static_cast<char*>(mapBytes(kBlockBytes, !blocks_.empty()));
    if (!base) return false;
    // The block list grows too: refused, it is the same shortage as a refused block,
    // told as NoMemory rather than thrown out of the middle of a batch.
    try {
      blocks_.push_back({base, 0});
    } catch (const std::bad_alloc&) {
      unmapBytes(base, kBlockBytes);
      return false;
    }
  }
  Block& block = blocks_.back();
  auto length = static_cast<std::uint16_t>(line.size());
  std::memcpy(block.base + block.used, &length, sizeof length);
  if (!line.empty()) std::memcpy(block.base + block.used + kHeaderBytes, line.data(), line.size());
  *where = (blocks_.size() - 1) << kBlockShift | block.used;
  block.used += need;
  return true;
}

const char* LineSet::recordAt(std::uint64_t where) const {
  return blocks_[where >> kBlockShift].base + (where & (kBlockBytes - 1));
}

}  // namespace vetra
