/*
 * Keeps the registered byte ranges of each owner in one table under one mutex. Acquiring compares
 * the new range with those of the same owner, then adds an entry or counts up an equal shared one;
 * releasing undoes exactly that. An owner leaves the table with its last entry.
 */
#include "python/borrow_registry.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kestrabel {
namespace {

struct Entry {
  std::uintptr_t begin;
  std::uintptr_t end;
  bool exclusive;
  long count;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<const void*, std::vector<Entry>> by_owner;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: in use until the process ends
  return *r;
}

// Ranges are half-open: [0, 8) and [8, 16) do not overlap, [0, 8) and [7, 9) do. An empty range
// conflicts with nothing.
bool overlaps(const Entry& e, const BorrowKey& k) {
  if (e.begin == e.end || k.begin == k.end) return false;
  return e.begin < k.end && k.begin < e.end;
}

bool acquire(const BorrowKey& key, bool exclusive) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // A list made here for a new owner has nothing to conflict with, so it gets its first entry
  // below.
  std::vector<Entry>& entries = r.by_owner[key.owner];
  for (const Entry& e : entries) {
    if ((exclusive || e.exclusive) && overlaps(e, key)) {
      if (entries.empty()) r.by_owner.erase(key.owner);
      return false;
    }
  }
  for (Entry& e : entries) {
    if (!exclusive && !e.exclusive && e.begin == key.begin && e.end == key.end) {
      ++e.count;
      return true;
    }
  }
  entries.push_back(Entry{key.begin, key.end, exclusive, 1});
  return true;
}

void release(const BorrowKey& key, bool exclusive) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = r.by_owner.find(key.owner);
  if (found == r.by_owner.end()) return;
  std::vector<Entry>& entries = found->second;
  // Only the same range in the same mode matches, not one that merely overlaps. A release without
  // a match changes nothing.
  auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
    return e.exclusive == exclusive && e.begin == key.begin && e.end == key.end;
  });
  if (it == entries.end()) return;
  // Two equal shared acquires make one entry with count 2, so the memory stays registered until
  // the second release.
  if (--it->count == 0) entries.erase(it);
  if (entries.empty()) r.by_owner.erase(found);
}

}  // namespace

bool acquire_shared(const BorrowKey& key) { return acquire(key, false); }
bool acquire_exclusive(const BorrowKey& key) { return acquire(key, true); }
void release_shared(const BorrowKey& key) { release(key, false); }
void release_exclusive(const BorrowKey& key) { release(key, true); }

}  // namespace kestrabel
