// The set of distinct lines read so far, built for lists of millions of lines: the
// bytes of each line are copied once into large arena blocks and the set is a flat
// open-addressing table of 8-byte references into them. Nothing is allocated per line,
// each line read is hashed once, and the whole set is given back in a few large blocks.
// Lists are scraped from anywhere, so the hash is keyed by a random seed of the set's
// own: no list can be written in advance to pile its lines into one run of slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vetra {

class LineSet {
 public:
  enum class Added {
    Fresh,     // not seen before; now a member
    Repeat,    // already a member
    NoMemory,  // not seen before, but there was no memory left to keep it
  };

  // Seeded from the kernel's random source.
  LineSet();
  // Seeded with `seed`: the same lines then land in the same slots every time, for
  // tests and fuzzing.
  explicit LineSet(std::uint64_t seed);
  ~LineSet();
  LineSet(const LineSet&) = delete;
  LineSet& operator=(const LineSet&) = delete;

  // Adds `line`, compared byte for byte. Lines are at most kMaxLength bytes.
  Added add(std::string_view line) { return add(line, hashOf(line)); }

  // Adds up to kBatch lines in order, as add() one by one would, writing the verdict of
  // line i to added[i]; stops after the first NoMemory. Returns how many were taken.
  // The table slots of the whole batch are fetched from memory together: a big table
  // misses the cache on nearly every look-up, and one miss at a time is what limited
  // the reading of a long list.
  std::size_t addBatch(std::span<const std::string_view> lines, Added* added);
  static constexpr std::size_t kBatch = 16;

  // Distinct lines held.
  std::size_t size() const { return size_; }

  static constexpr std::size_t kMaxLength = 0xffff;

  // The most slots in one unbroken run of taken slots: the farthest a look-up or an
  // insert can walk. Scans the whole table; for tests.
  std::size_t longestRun() const;

 private:
  struct Block {
    char* base;
    std::size_t used;
  };

  std::uint64_t hashOf(std::string_view line) const;
  Added add(std::string_view line, std::uint64_t hash);
  bool findOrPlace(std::uint64_t hash, std::string_view line, std::size_t* slot) const;
  bool grow();
  void placeBlock(std::size_t b);
  bool store(std::string_view line, std::uint64_t* where);
  const char* recordAt(std::uint64_t where) const;

  std::vector<Block> blocks_;
  std::uint64_t* slots_ = nullptr;  // 0 = empty; else arena position + 1 and a hash tag
  std::size_t mask_ = 0;            // slot count - 1; the slot count is a power of two
  std::size_t size_ = 0;
  std::uint64_t key0_, key1_;  // the hash's keys, drawn from the seed
};

}  // namespace vetra
