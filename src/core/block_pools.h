// Blocks of a few sizes for node-based containers that hold an entry per known file: carved from larger
// slabs and reused through a free list per size, without the header and rounding malloc adds to each
// block. A block freed stays for the next of its size until the pools go.
// Not synchronised: the pools belong to one container's owner, under that owner's lock.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

class BlockPools {
 public:
  BlockPools() = default;
  BlockPools(const BlockPools&) = delete;
  BlockPools& operator=(const BlockPools&) = delete;
  ~BlockPools() {
    for (void* slab : slabs_) ::operator delete(slab);
  }
  void* get(size_t size) {
    Pool& p = pool_of(size);
    if (p.free != nullptr) {
      void* block = p.free;
      p.free = *static_cast<void**>(block);
      return block;
    }
    if (p.left == 0) {
      constexpr size_t kBlocksPerSlab = 256;
      p.next = static_cast<char*>(::operator new(p.size * kBlocksPerSlab));
      slabs_.push_back(p.next);
      p.left = kBlocksPerSlab;
    }
    void* block = p.next;
    p.next += p.size;
    --p.left;
    return block;
  }
  void put(void* block, size_t size) {
    Pool& p = pool_of(size);
    *static_cast<void**>(block) = p.free;
    p.free = block;
  }

 private:
  struct Pool {
    size_t size = 0;
    void* free = nullptr;  // freed blocks, each holding the next
    char* next = nullptr;  // the rest of the newest slab
    size_t left = 0;       // blocks left there
  };
  Pool& pool_of(size_t size) {
    size = rounded(size);
    for (Pool& p : pools_) {
      if (p.size == size) return p;
    }
    pools_.push_back(Pool{size});
    return pools_.back();
  }
  static size_t rounded(size_t size) { return (size + 7) & ~size_t(7); }
  std::vector<Pool> pools_;
  std::vector<void*> slabs_;
};

// Single objects from the pools, arrays (a hash table's buckets) from the heap.
template <class T>
struct PoolAllocator {
  using value_type = T;
  BlockPools* pools;
  explicit PoolAllocator(BlockPools* p) : pools(p) {}
  template <class U>
  PoolAllocator(const PoolAllocator<U>& other) : pools(other.pools) {}  // NOLINT: rebinding
  T* allocate(size_t n) {
    static_assert(alignof(T) <= 8, "blocks are 8-byte aligned");
    return n == 1 ? static_cast<T*>(pools->get(sizeof(T))) : std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (n == 1) pools->put(p, sizeof(T));
    else std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const PoolAllocator<U>& other) const { return pools == other.pools; }
};

