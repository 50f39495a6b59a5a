// LinkedList: an ordered list of text keys with constant-time lookup.
//
// The transfer manager keeps the order of its jobs in one and moves a job before or after another
// when the host reorders the queue. Keys are unique and never empty; the empty text stands for
// "no key" wherever a key is returned. Every operation is complete in itself and may be called
// from any task. A walk with NextOf is not atomic: keys may be added, removed or moved between two
// steps, and a walker whose current key was removed gets the empty text from its next step.
//
// Locks: mutex_ guards every field. It is a leaf lock: no other lock is taken while it is held, so
// a list may be used under any other lock of the program.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/mutex.h"

namespace tandrel::data {

class LinkedList {
 public:
  LinkedList() = default;
  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;

  // Appends `key` at the end. Adding the empty text or a key already in the list does nothing.
  void Add(const std::string& key);
  // Removes `key`; a key not in the list is ignored.
  void Remove(const std::string& key);
  // Moves `key` right before `target`. Nothing happens when either is missing or both are equal.
  void MoveBefore(const std::string& key, const std::string& target);
  // Moves `key` right after `target`. Nothing happens when either is missing or both are equal.
  void MoveAfter(const std::string& key, const std::string& target);

  // The key after `key`; for the empty text the first key. Empty at the end of the list and for a
  // key that is not in the list.
  std::string NextOf(const std::string& key);
  // The key before `key`; for the empty text the last key. Empty at the start of the list and for
  // a key that is not in the list.
  std::string PreviousOf(const std::string& key);
  // The first key, or empty.
  std::string Peek() const;
  // Removes and returns the first key, or returns empty for an empty list.
  std::string Pop();

  int64_t Len() const;
  // One line per key: its position counted from 0, a blank and the key ("0 A\n1 B\n"). Built by a
  // NextOf walk, so it is not one atomic snapshot.
  std::string String();

 private:
  struct Link {
    std::string next;  // empty at the end
    std::string prev;  // empty at the start
  };

  // Takes `key` out of the chain, leaving its table entry.
  void UnlinkLocked(const std::string& key) REQUIRES(mutex_);
  void RemoveLocked(const std::string& key) REQUIRES(mutex_);
  // Unlinks `key` ahead of a move next to `target`; false, changing nothing, when either is
  // missing or both are the same key.
  bool DetachForMoveLocked(const std::string& key, const std::string& target) REQUIRES(mutex_);

  mutable ReaderMutex mutex_;
  std::unordered_map<std::string, Link> list_ GUARDED_BY(mutex_);
  std::string first_ GUARDED_BY(mutex_);
  std::string last_ GUARDED_BY(mutex_);
};

}  // namespace tandrel::data
