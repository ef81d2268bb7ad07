// What the process callback serves, swapped by other threads while it runs. The callback takes the
// newest set on entering and keeps it until it leaves; it never blocks, never allocates and never
// frees. A set that was replaced is retired, and freed only once the callback has provably left it:
// the callback's epoch, odd while it runs, has moved on since the replacement. No time-out frees a
// set: a callback that stalls for any length of time (no real-time priority, SIGSTOP, a debugger)
// finds its set, and every port the set holds a share of, as it left them.
//
// Why a retired set is never in use when freed. The callback increments the epoch, then loads the
// set; the replacing thread exchanges the set, then loads the epoch as E. All of these are
// sequentially consistent, so they fall in one order:
//   - E even: no callback ran at the load. One that ran before had left; one that enters after
//     the load incremented the epoch after the exchange, so it loads the new set.
//   - E odd: the callback that runs at the load may hold the old set; a later one loads the new
//     set, as above. Once the epoch is past E, the one that ran has left.
// There is one process callback per client, so one reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace orva {

template <class Set>
class CCycleSets {
 public:
  explicit CCycleSets(std::unique_ptr<Set> first) : current_(first.release()) {}
  ~CCycleSets() {
    // The owner stops the callback first (the client is deactivated).
    delete current_.load();
  }
  CCycleSets(const CCycleSets&) = delete;
  CCycleSets& operator=(const CCycleSets&) = delete;

  // The callback, on entering: the set to serve until Leave.
  const Set* Enter() {
    epoch_.fetch_add(1);
    return current_.load();
  }
  void Leave() { epoch_.fetch_add(1); }

  // Replaces the set and frees every retired set the callback has left, this one at once when no
  // callback runs now. The callers serialise their calls.
  void Publish(std::unique_ptr<Set> next) {
    Set* old = current_.exchange(next.release());
    retired_.push_back({std::unique_ptr<Set>(old), epoch_.load()});
    Collect();
  }

  // Frees the retired sets that no callback holds.
  void Collect() {
    const std::uint64_t now = epoch_.load();
    std::erase_if(retired_, [now](const Retired& r) { return r.epoch % 2 == 0 || now != r.epoch; });
  }

  std::size_t RetiredCount() const { return retired_.size(); }
  std::uint64_t Epoch() const { return epoch_.load(); }

 private:
  struct Retired {
    std::unique_ptr<Set> set;
    std::uint64_t epoch;  // the callback's epoch just after the set was replaced
  };
  std::atomic<Set*> current_;
  std::atomic<std::uint64_t> epoch_{0};
  std::vector<Retired> retired_;
};

}  // namespace orva
