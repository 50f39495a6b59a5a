/*
 * Keeps the ordered keys in a hash table that maps each key to its neighbours' keys, with first_
 * and last_ marking the two ends. Add refuses the empty text, so a lookup of it always misses, and
 * the relinking code relies on that to notice an end. Every public method except Peek, Len and
 * String takes the writer lock, and the *Locked helpers run under it.
 */
#include "engine/data/linked_list.h"


#include "common/format.h"

namespace tandrel::data {

void LinkedList::Add(const std::string& key) {
  WriterMutexLock lock(mutex_);
  if (key.empty() || list_.contains(key)) return;
  // The old last key, if there is one, now points forward to the new key; on an empty list last_
  // is empty and the find misses.
  if (auto it = list_.find(last_); it != list_.end()) it->second.next = key;
  list_.emplace(key, Link{.next = "", .prev = last_});
  if (first_.empty()) first_ = key;
  last_ = key;
}

void LinkedList::Remove(const std::string& key) {
  WriterMutexLock lock(mutex_);
  RemoveLocked(key);
}

void LinkedList::RemoveLocked(const std::string& key) {
  if (!list_.contains(key)) return;
  UnlinkLocked(key);
  list_.erase(key);
}

// Joins the key's two neighbours to each other; where a neighbour is empty the matching end moves
// instead, so removing the only key empties both first_ and last_.
void LinkedList::UnlinkLocked(const std::string& key) {
  const Link& l = list_.at(key);
  if (auto p = list_.find(l.prev); p != list_.end()) {
    p->second.next = l.next;
  } else {
    first_ = l.next;
  }
  if (auto n = list_.find(l.next); n != list_.end()) {
    n->second.prev = l.prev;
  } else {
    last_ = l.prev;
  }
}

bool LinkedList::DetachForMoveLocked(const std::string& key, const std::string& target) {
  if (key == target || !list_.contains(key) || !list_.contains(target)) return false;
  UnlinkLocked(key);
  return true;
}

void LinkedList::MoveBefore(const std::string& key, const std::string& target) {
  WriterMutexLock lock(mutex_);
  if (!DetachForMoveLocked(key, target)) return;
  // The key's own links still name its old neighbours and are overwritten here; t.prev is read
  // after the unlink, so moving B before C in A, B, C finds A and leaves the order unchanged.
  Link& k = list_.at(key);
  Link& t = list_.at(target);
  k.next = target;
  k.prev = t.prev;
  if (auto p = list_.find(t.prev); p != list_.end()) {
    p->second.next = key;
  } else {
    first_ = key;
  }
  t.prev = key;
}

void LinkedList::MoveAfter(const std::string& key, const std::string& target) {
  WriterMutexLock lock(mutex_);
  if (!DetachForMoveLocked(key, target)) return;
  Link& k = list_.at(key);
  Link& t = list_.at(target);
  k.next = t.next;
  k.prev = target;
  // When target was last its next is empty, so key becomes the new last_.
  if (auto n = list_.find(t.next); n != list_.end()) {
    n->second.prev = key;
  } else {
    last_ = key;
  }
  t.next = key;
}

std::string LinkedList::NextOf(const std::string& key) {
  // Exclusive although it only reads: callers walk the list while others reorder it, and a
  // step must not observe a move half done.
  WriterMutexLock lock(mutex_);
  // The empty text starts a forward walk at first_.
  if (key.empty()) return first_;
  auto it = list_.find(key);
  return it == list_.end() ? std::string() : it->second.next;
}

std::string LinkedList::PreviousOf(const std::string& key) {
  WriterMutexLock lock(mutex_);
  if (key.empty()) return last_;
  auto it = list_.find(key);
  return it == list_.end() ? std::string() : it->second.prev;
}

std::string LinkedList::Peek() const {
  ReaderMutexLock lock(mutex_);
  return first_;
}

// On an empty list first_ is empty, RemoveLocked finds nothing, and the empty text is returned.
std::string LinkedList::Pop() {
  WriterMutexLock lock(mutex_);
  std::string key = first_;
  RemoveLocked(key);
  return key;
}

int64_t LinkedList::Len() const {
  ReaderMutexLock lock(mutex_);
  return static_cast<int64_t>(list_.size());
}

// Takes no lock itself, because each NextOf step locks alone; if the current key is removed
// between steps, the output stops at that point.
std::string LinkedList::String() {
  std::string out;
  int position = 0;
  for (std::string key = NextOf(""); !key.empty(); key = NextOf(key)) {
    out += Sprintf("%d %s\n", position++, key.c_str());
  }
  return out;
}

}  // namespace tandrel::data
