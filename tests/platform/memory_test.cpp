// Virtual memory and bitmaps of the Win32-shaped platform subset.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/win32.h"
#include "platform/win32_objects.h"

using namespace win32;

namespace {

constexpr size_t kPage = 4096;

TEST(Win32Memory, ReserveCommitDecommitRelease) {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  ASSERT_EQ(info.dwPageSize, kPage);
  auto* base = static_cast<uint8_t*>(VirtualAlloc(nullptr, 16 * kPage, MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(base, nullptr);
  uint8_t byte = 0;
  EXPECT_FALSE(committed_range(base, kPage));
  EXPECT_FALSE(copy_from_process(&byte, base, 1));  // reserved only: not readable

  auto* two = static_cast<uint8_t*>(VirtualAlloc(base + kPage + 10, 2 * kPage, MEM_COMMIT, PAGE_READWRITE));
  ASSERT_EQ(two, base + kPage);  // whole pages: from the page holding the address
  std::memset(two, 0xAB, 3 * kPage);  // three pages: the range reached into the third
  EXPECT_TRUE(committed_range(two, 3 * kPage));
  EXPECT_FALSE(committed_range(base, 2 * kPage));
  EXPECT_FALSE(committed_range(two, 4 * kPage));
  uint8_t seven = 7;
  EXPECT_TRUE(copy_to_process(two, &seven, 1));
  EXPECT_TRUE(copy_from_process(&byte, two, 1));
  EXPECT_EQ(byte, 7);

  ASSERT_TRUE(VirtualFree(two + kPage, kPage, MEM_DECOMMIT));
  EXPECT_FALSE(committed_range(two, 2 * kPage));
  EXPECT_TRUE(committed_range(two + 2 * kPage, kPage));
  EXPECT_FALSE(copy_from_process(&byte, two + kPage, 1));
  ASSERT_NE(VirtualAlloc(two + kPage, kPage, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(two[kPage], 0);  // a page committed again comes back zeroed
  EXPECT_EQ(two[0], 7);

  int outside = 0;
  EXPECT_FALSE(VirtualAlloc(&outside, kPage, MEM_COMMIT, PAGE_READWRITE));  // not a reservation
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_FALSE(committed_range(&outside, sizeof outside));
  EXPECT_FALSE(VirtualFree(base, 16 * kPage, MEM_RELEASE));  // a release names the base alone
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(VirtualFree(base + kPage, 0, MEM_RELEASE));
  ASSERT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  EXPECT_FALSE(committed_range(two, kPage));
}

TEST(Win32Memory, ReserveAndCommitAtOnceAndTheReservationLimit) {
  auto* p = static_cast<uint8_t*>(VirtualAlloc(nullptr, 100, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(committed_range(p, kPage));
  p[kPage - 1] = 1;
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));

  set_reservation_limit(64 * 1024);
  EXPECT_EQ(VirtualAlloc(nullptr, 128 * 1024, MEM_RESERVE, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  void* small = VirtualAlloc(nullptr, 64 * 1024, MEM_RESERVE, PAGE_READWRITE);
  EXPECT_NE(small, nullptr);
  set_reservation_limit(0);
  VirtualFree(small, 0, MEM_RELEASE);
  EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_RESERVE, PAGE_READWRITE), nullptr);
  EXPECT_EQ(VirtualAlloc(nullptr, kPage, MEM_DECOMMIT, PAGE_READWRITE), nullptr);
}

// A bitmap of 70 bits (three words) with the given bits set.
struct Bits {
  std::vector<ULONG> words = std::vector<ULONG>(3, 0);
  RTL_BITMAP map{};
  explicit Bits(const std::vector<std::pair<ULONG, ULONG>>& set_runs) {
    RtlInitializeBitMap(&map, words.data(), 70);
    for (auto [first, count] : set_runs) {
      for (ULONG i = first; i < first + count; ++i) words[i / 32] |= 1u << (i % 32);
    }
  }
};

TEST(Win32Bitmap, FindClearBitsAndSetSearchesFromTheHintThenFromTheStart) {
  struct Case {
    const char* name;
    std::vector<std::pair<ULONG, ULONG>> set;
    ULONG count, hint, expected;
  };
  const Case cases[] = {
      {"empty, from the start", {}, 5, 0, 0},
      {"empty, from the hint", {}, 5, 10, 10},
      {"a run over a word boundary", {{0, 30}}, 10, 0, 30},
      {"a full word is skipped", {{0, 64}}, 3, 0, 64},
      {"wraps to the start when nothing fits after the hint", {{5, 65}}, 5, 20, 0},
      {"the hint past the end counts as 0", {}, 2, 500, 0},
      {"exactly the rest", {{0, 60}}, 10, 0, 60},
      {"too long for any gap", {{10, 1}, {40, 1}}, 30, 0, 0xFFFFFFFFu},
      {"longer than the map", {}, 71, 0, 0xFFFFFFFFu},
      {"nothing asked", {}, 0, 0, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    Bits b(c.set);
    std::vector<ULONG> before = b.words;
    ULONG at = RtlFindClearBitsAndSet(&b.map, c.count, c.hint);
    EXPECT_EQ(at, c.expected) << c.name;
    if (at == 0xFFFFFFFFu) {
      EXPECT_EQ(b.words, before) << c.name << ": nothing set when nothing was found";
    } else {
      EXPECT_TRUE(RtlAreBitsSet(&b.map, at, c.count)) << c.name;
    }
  }
}

TEST(Win32Bitmap, ClearBitsAndAreBitsSet) {
  Bits b({{0, 70}});
  EXPECT_TRUE(RtlAreBitsSet(&b.map, 0, 70));
  RtlClearBits(&b.map, 31, 3);
  EXPECT_FALSE(RtlAreBitsSet(&b.map, 30, 2));
  EXPECT_TRUE(RtlAreBitsSet(&b.map, 34, 36));
  EXPECT_FALSE(RtlAreBitsSet(&b.map, 60, 11));  // past the end
  EXPECT_FALSE(RtlAreBitsSet(&b.map, 0, 0));
  EXPECT_EQ(RtlFindClearBitsAndSet(&b.map, 3, 0), 31u);
  EXPECT_EQ(RtlFindClearBitsAndSet(&b.map, 1, 0), 0xFFFFFFFFu);
}

}  // namespace
