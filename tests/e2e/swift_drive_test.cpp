// A Swift drive end to end: the real binary mounts a container of the real Swift proxy on loopback (the
// v1.0 login) through FUSE; ordinary commands work in the mount and their changes reach the server's
// store, checked through Swift's own API.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "e2e/swift_store_drive.h"

namespace e2e {
namespace {

using testing_support::SwiftServer;

class SwiftDrive : public SwiftStoreDrive {
 protected:
  std::string type() const override { return "swift"; }
  std::string host() const override { return server().auth_url(); }
};

TEST_F(SwiftDrive, OrdinaryToolsWorkAndTheirChangesReachTheStore) { check_ordinary_tools({}); }

TEST_F(SwiftDrive, ALargeFileGoesUpAndComesBackWhole) { check_large_file(220); }

TEST_F(SwiftDrive, AnUploadPendingAtUnmountResumesOnTheNextMount) { check_pending_upload(); }

// A cluster whose container listings lag its objects lists, for some seconds, what it held before the
// drive's own changes. Those stand meanwhile: a file deleted here does not come back, a renamed one keeps
// its new name only, a new one does not vanish. Swift lists its own times, not the ones given here.
TEST_F(SwiftDrive, OnAStoreThatListsLateTheDrivesOwnChangesStand) {
  ASSERT_TRUE(start_drive());
  size_t from = mark();
  ASSERT_EQ(sh("mkdir " + shell_word(at("dir"))).exit_code, 0);
  testing_support::write_file(at("dir/gone.txt"), "deleted here\n");
  testing_support::write_file(at("dir/old.txt"), "renamed here\n");
  EXPECT_EQ(settle(from,
                   [&] {
                     return compare({{"dir/gone.txt", "deleted here\n"}, {"dir/old.txt", "renamed here\n"}}, store());
                   }),
            "")
      << output();
  // A name looked up that is not there makes the drive list its folder again (at most every few
  // seconds, in the background): that listing is what the store answers with for the next eight.
  server().list_late(8);
  auto look_up_missing = [&](int i) { sh("stat " + shell_word(at("dir/missing-" + std::to_string(i)))); };
  std::this_thread::sleep_for(std::chrono::seconds(5));
  look_up_missing(0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  from = mark();
  ASSERT_EQ(sh("cd " + shell_word(at("dir")) + " && rm gone.txt && mv old.txt new.txt && echo made here > fresh.txt")
                .exit_code,
            0);
  EXPECT_EQ(settle(from,
                   [&] {
                     return compare({{"dir/gone.txt", "<absent>"},
                                     {"dir/old.txt", "<absent>"},
                                     {"dir/new.txt", "renamed here\n"},
                                     {"dir/fresh.txt", "made here\n"}},
                                    store());
                   }),
            "")
      << output();
  for (int i = 1; i <= 20; ++i) {
    look_up_missing(i);
    const auto listing = sh("ls " + shell_word(at("dir")));
    ASSERT_EQ(listing.out, "fresh.txt\nnew.txt\n") << "after " << i * 500 << " ms\n" << output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  server().list_late(0);
}

// Bad settings end the start with exactly one line that says why, and nothing mounts.
TEST_F(SwiftDrive, BadSettingsEndTheStartWithOneConnectFailureLine) {
  const std::string nobody = "http://127.0.0.1:" + std::to_string(testing_support::free_port()) + "/auth/v1.0";
  const std::string key = SwiftServer::kS3SecretKey;
  const std::string failure = "CORVALTINE_CONNECT_FAILURE:";
  expect_bad_starts(arguments(host(), "/" + store_), environment_with({}),
                    {
                        {"a refused key", {}, "not-the-key", failure + "Invalid credentials", 0},
                        {"a missing container", {"remotePath=/no-such-container"}, key,
                         failure + "No such container or folder: /no-such-container", 0},
                        {"no server at the address", {"host=" + nobody}, key, failure + "Could not connect to", 0},
                        {"a malformed host option", {"host=http://[::1/auth/v1.0"}, key,
                         failure + "Could not connect to", 0},
                    });
}

}  // namespace
}  // namespace e2e
