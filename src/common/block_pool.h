// Block pool: 1 MiB buffers for file I/O, reused across tasks.
//
// A freshly allocated megabyte comes from mmap and costs a page fault per 4 KiB on first touch
// and a munmap when freed; a block of this pool stays resident between users. At most
// kMaxIdle blocks wait for the next user; a block returned beyond that is freed.
//
// Any task may take and return blocks; the idle list is guarded by the pool's mutex.
#pragma once

#include <cstddef>
#include <memory>

namespace tandrel {

class PooledBlock {
 public:
  static constexpr size_t kSize = 1 << 20;
  static constexpr size_t kMaxIdle = 16;

  // A block of kSize bytes, idle or new; its contents are unspecified.
  PooledBlock();
  ~PooledBlock();
  PooledBlock(PooledBlock&&) noexcept = default;
  PooledBlock& operator=(PooledBlock&&) noexcept = default;

  char* data() const { return data_.get(); }
  static constexpr size_t size() { return kSize; }

 private:
  std::unique_ptr<char[]> data_;
};

}  // namespace tandrel
