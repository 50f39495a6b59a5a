/*
 * Keeps a process-wide list of idle 1 MiB blocks. A new PooledBlock takes the last idle block or
 * allocates a fresh one, and its destructor gives the block back unless kMaxIdle blocks already
 * wait.
 */
#include "common/block_pool.h"

#include <vector>

#include "common/mutex.h"

namespace tandrel {

namespace {

struct IdleBlocks {
  Mutex mu;  // a leaf lock
  std::vector<std::unique_ptr<char[]>> blocks GUARDED_BY(mu);
};

IdleBlocks& idle() {
  static auto* pool = new IdleBlocks;  // never destroyed: tasks may return blocks at exit
  return *pool;
}

}  // namespace

PooledBlock::PooledBlock() {
  {
    IdleBlocks& pool = idle();
    MutexLock lock(pool.mu);
    if (!pool.blocks.empty()) {
      data_ = std::move(pool.blocks.back());
      pool.blocks.pop_back();
      return;
    }
  }
  // Allocated outside the lock; the bytes are left uninitialized.
  data_ = std::make_unique_for_overwrite<char[]>(kSize);
}

PooledBlock::~PooledBlock() {
  // A moved-from block holds no data and gives nothing back.
  if (!data_) return;
  IdleBlocks& pool = idle();
  MutexLock lock(pool.mu);
  if (pool.blocks.size() < kMaxIdle) pool.blocks.push_back(std::move(data_));
}

}  // namespace tandrel
