/*
 * Keeps, for each owner, a counted list of the byte ranges registered under it, guarded by one
 * mutex. acquire_shared raises the count of an identical range or appends a new entry.
 * release_shared lowers it, erasing the entry at zero and then the owner's emptied list, so that
 * the map does not grow with owners long gone.
 */
#include "interpreter/borrow_registry.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kestrabel::interpreter {
namespace {

// Registrations of the same bytes of the same owner share one counted entry.
struct Entry {
  std::uintptr_t begin;
  std::uintptr_t end;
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

}  // namespace

void acquire_shared(const BorrowKey& key) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<Entry>& entries = r.by_owner[key.owner];
  for (Entry& e : entries) {
    if (e.begin == key.begin && e.end == key.end) {
      ++e.count;
      return;
    }
  }
  entries.push_back(Entry{key.begin, key.end, 1});
}

void release_shared(const BorrowKey& key) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = r.by_owner.find(key.owner);
  if (found == r.by_owner.end()) return;
  std::vector<Entry>& entries = found->second;
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const Entry& e) { return e.begin == key.begin && e.end == key.end; });
  if (it == entries.end()) return;
  if (--it->count == 0) entries.erase(it);
  // Has to come last: `entries` refers into the map element that this erase destroys.
  if (entries.empty()) r.by_owner.erase(found);
}

}  // namespace kestrabel::interpreter
