// Volume statistics from the stored quota: limits, the 180 s memo, the first synchronous query and the
// background refresh.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "core/thread_pool.h"
#include "fs/queue_fixture.h"

namespace {

using Op = fakes::FakeConnection::Op;
constexpr uint64_t kGiB = uint64_t{1} << 30;

class VolumeStatsTest : public queue_test::QueueFixture {
 protected:
  struct statvfs stat() {
    struct statvfs st{};
    EXPECT_EQ(wc->statfs_("/", &st), 0);
    return st;
  }
};

struct QuotaCase {
  uint64_t total;
  uint64_t used;
  uint64_t blocks;
  uint64_t free_blocks;
};

class QuotaTest : public VolumeStatsTest, public ::testing::WithParamInterface<QuotaCase> {};

TEST_P(QuotaTest, BlocksOfTenKibibytesCappedAtTenTebibytes) {
  remote.authorized = 1;
  remote.total_bytes = GetParam().total;
  if (GetParam().used > 0) remote.add_file("/used", std::string(GetParam().used, 'u'));
  struct statvfs st = stat();
  EXPECT_EQ(st.f_frsize, 10240u);
  EXPECT_EQ(st.f_blocks, GetParam().blocks);
  EXPECT_EQ(st.f_bfree, GetParam().free_blocks);
  EXPECT_EQ(st.f_bavail, GetParam().free_blocks);
}

INSTANTIATE_TEST_SUITE_P(Quotas, QuotaTest,
                         ::testing::Values(QuotaCase{10240 * kGiB, 0, kGiB, kGiB},
                                           QuotaCase{20480 * kGiB, 0, kGiB, kGiB},
                                           QuotaCase{15 * kGiB, 10 * 1024 * 1024, 1'572'864, 1'571'840}));

TEST_F(VolumeStatsTest, BeforeAuthorizationTenTebibytesForThreeMinutes) {
  struct statvfs st = stat();
  EXPECT_EQ(st.f_blocks, kGiB);
  remote.authorized = 1;
  remote.total_bytes = 15 * kGiB;
  clock.advance(std::chrono::seconds(170));
  EXPECT_EQ(stat().f_blocks, kGiB);
  EXPECT_EQ(remote.count(Op::get_quota), 0);
  clock.advance(std::chrono::seconds(20));
  EXPECT_EQ(stat().f_blocks, 1'572'864u);
}

TEST_F(VolumeStatsTest, AStoredQuotaAnswersAtOnceAndIsRefreshedInTheBackground) {
  remote.authorized = 1;
  db->set_quota({5 * static_cast<int64_t>(kGiB), 15 * static_cast<int64_t>(kGiB)});
  ThreadPool pool(1);
  wc->pool = &pool;
  EXPECT_EQ(stat().f_bfree, 524'288u);
  pool.shutdown();
  EXPECT_EQ(remote.count(Op::get_quota), 1);
  EXPECT_EQ(db->get_quota().second, static_cast<int64_t>(remote.total_bytes));
  EXPECT_EQ(stat().f_bfree, 524'288u);  // the memo holds for 180 s
  EXPECT_EQ(remote.count(Op::get_quota), 1);
}

}  // namespace
