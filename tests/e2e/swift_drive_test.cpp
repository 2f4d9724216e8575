// A Swift drive end to end: the real binary mounts a container of the real Swift proxy on loopback (the
// v1.0 login) through FUSE; ordinary commands work in the mount and their changes reach the server's
// store, checked through Swift's own API.
#include <gtest/gtest.h>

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
