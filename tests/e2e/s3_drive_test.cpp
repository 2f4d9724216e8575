// An S3 drive end to end: the real binary mounts a bucket of the real S3 server (Swift's s3api on
// loopback) through FUSE; ordinary commands work in the mount and their changes reach the server's store,
// checked through Swift's own API.
#include <gtest/gtest.h>

#include "e2e/swift_store_drive.h"

namespace e2e {
namespace {

using testing_support::SwiftServer;

class S3Drive : public SwiftStoreDrive {
 protected:
  std::string type() const override { return "s3"; }
  std::string host() const override { return server().endpoint(); }
};

TEST_F(S3Drive, OrdinaryToolsWorkAndTheirChangesReachTheStore) {
  check_ordinary_tools({{"the versions view is there", "ls -a $D", {".versions"}, {}}});
}

TEST_F(S3Drive, ALargeFileGoesUpAndComesBackWhole) { check_large_file(220); }

TEST_F(S3Drive, AnUploadPendingAtUnmountResumesOnTheNextMount) { check_pending_upload(); }

// Bad settings end the start with exactly one line that says why, and nothing mounts.
TEST_F(S3Drive, BadSettingsEndTheStartWithOneConnectFailureLine) {
  const std::string nobody = "http://127.0.0.1:" + std::to_string(testing_support::free_port()) + "/";
  const std::string key = SwiftServer::kS3SecretKey;
  const std::string failure = "CORVALTINE_CONNECT_FAILURE:";
  expect_bad_starts(arguments(host(), "/" + store_), environment_with({}),
                    {
                        {"a refused secret", {}, "not-the-secret", failure + "Invalid credentials", 0},
                        {"a missing bucket", {"remotePath=/no-such-bucket"}, key,
                         failure + "No such bucket or folder: /no-such-bucket", 0},
                        {"a folder with no object under it in the bucket", {"remotePath=/" + store_ + "/no such folder"},
                         key, failure + "No such bucket or folder: /" + store_ + "/no such folder", 0},
                        {"no server at the address", {"host=" + nobody}, key, failure + "Could not connect to " + nobody, 0},
                        {"a malformed host option", {"host=http://[::1"}, key, failure + "Could not connect to", 0},
                    });
}

}  // namespace
}  // namespace e2e
