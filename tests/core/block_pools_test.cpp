// The block pools under the tables that hold an entry per known file: blocks of each size are distinct
// while in use and reused once given back, and node-based containers on them keep their contents
// through inserts, erases and rehashing.
#include "core/block_pools.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

TEST(BlockPools, BlocksAreDistinctInUseAndReusedWhenGivenBack) {
  BlockPools pools;
  std::vector<char*> blocks;
  for (int i = 0; i < 1000; ++i) {  // several slabs
    auto* b = static_cast<char*>(pools.get(20));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
    std::memset(b, i & 0xff, 20);
    blocks.push_back(b);
  }
  for (int i = 0; i < 1000; ++i) {
    for (int j = 0; j < 20; ++j) ASSERT_EQ(static_cast<unsigned char>(blocks[i][j]), i & 0xff) << "block " << i;
  }
  auto* other = static_cast<char*>(pools.get(40));  // another size: another pool
  for (char* b : blocks) EXPECT_FALSE(other >= b && other < b + 24);
  pools.put(blocks[7], 20);
  pools.put(blocks[3], 20);
  EXPECT_EQ(pools.get(24), blocks[3]);  // 20 and 24 round to the same size
  EXPECT_EQ(pools.get(17), blocks[7]);
  pools.put(other, 40);
  EXPECT_EQ(pools.get(40), other);
}

TEST(BlockPools, ContainersKeepTheirContents) {
  BlockPools pools;
  std::set<std::string, std::less<>, PoolAllocator<std::string>> names{std::less<>(),
                                                                     PoolAllocator<std::string>(&pools)};
  std::unordered_map<int, std::string, std::hash<int>, std::equal_to<int>,
                     PoolAllocator<std::pair<const int, std::string>>>
      by_number{0, std::hash<int>(), std::equal_to<int>(), PoolAllocator<std::pair<const int, std::string>>(&pools)};
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5000; ++i) {
      names.insert("name-" + std::to_string(i));
      by_number[i] = "value-" + std::to_string(i);
    }
    for (int i = 0; i < 5000; i += 2) {
      names.erase("name-" + std::to_string(i));
      by_number.erase(i);
    }
    ASSERT_EQ(names.size(), 2500u);
    ASSERT_EQ(by_number.size(), 2500u);
    for (int i = 1; i < 5000; i += 2) {
      EXPECT_TRUE(names.contains("name-" + std::to_string(i)));
      EXPECT_EQ(by_number.at(i), "value-" + std::to_string(i));
    }
  }
}

}  // namespace
