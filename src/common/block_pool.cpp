#include "common/block_pool.h"

#include <mutex>
#include <vector>

namespace tandrel {

namespace {

struct idleBlocks {
  std::mutex mu;
  std::vector<std::unique_ptr<char[]>> blocks;  // guarded by mu
};

idleBlocks& idle() {
  static auto* pool = new idleBlocks;  // never destroyed: tasks may return blocks at exit
  return *pool;
}

}  // namespace

PooledBlock::PooledBlock() {
  {
    std::lock_guard lock(idle().mu);
    if (!idle().blocks.empty()) {
      data_ = std::move(idle().blocks.back());
      idle().blocks.pop_back();
      return;
    }
  }
  data_ = std::make_unique_for_overwrite<char[]>(kSize);
}

PooledBlock::~PooledBlock() {
  if (!data_) return;
  std::lock_guard lock(idle().mu);
  if (idle().blocks.size() < kMaxIdle) idle().blocks.push_back(std::move(data_));
}

}  // namespace tandrel
