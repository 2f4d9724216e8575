// Folder listings over an SFTP channel of their own, speaking the protocol (version 3) directly so that
// several READDIR requests are in flight at once. libssh2 sends the next READDIR of a handle only once the
// last one was answered, and OpenSSH answers at most 100 names per READDIR: a folder of 100 entries took
// four round trips (open, two batches, end) where this takes two.
//
// Thread-safety: none of its own; every call is made with the session lock held, as for any libssh2 call.
#pragma once

#include <cstdint>
#include <functional>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <string>
#include <string_view>

class SftpLister {
 public:
  // The outcome of a listing: `rc` is 0, a libssh2 error (a link error drops the session), or
  // LIBSSH2_ERROR_SFTP_PROTOCOL with the server's `status` (LIBSSH2_FX_*).
  struct Result {
    int rc = 0;
    unsigned long status = 0;
  };
  // Called for each name the server lists, "." and ".." included; false stops the listing (it fails).
  using Each = std::function<bool(std::string_view name, const LIBSSH2_SFTP_ATTRIBUTES& attrs)>;

  // The channel is opened on the first listing. REQUIRES: the session lock; the session outlives this
  // object or frees the channel itself (libssh2_session_free does).
  explicit SftpLister(LIBSSH2_SESSION* session) : session_(session) {}
  SftpLister(const SftpLister&) = delete;
  SftpLister& operator=(const SftpLister&) = delete;

  // False once the server refused a second SFTP channel (a limit on sessions): listings then go through
  // libssh2's own SFTP channel.
  bool usable() const { return !refused_; }
  // Lists `folder` (a path on the server). `stopped` is set when `each` stopped it.
  Result list(const std::string& folder, const Each& each, bool* stopped);

 private:
  Result open_channel();
  Result send(const std::string& packet);
  // The next whole packet (its type byte first) into `packet`.
  Result receive(std::string& packet);
  // Drops the channel after a reply it cannot follow: the next listing opens a new one.
  Result unusable();

  LIBSSH2_SESSION* session_;
  LIBSSH2_CHANNEL* channel_ = nullptr;
  bool refused_ = false;
  uint32_t next_id_ = 1;
  int unanswered_ = 0;  // replies to closes still to be read before the next request's
  std::string in_;      // bytes read past the last whole packet
};
