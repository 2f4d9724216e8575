#include "connections/sftp_lister.h"

#include <cstring>

namespace {

// Packet types and the protocol version (draft-ietf-secsh-filexfer-02).
constexpr uint8_t kInit = 1;
constexpr uint8_t kVersion = 2;
constexpr uint8_t kClose = 4;
constexpr uint8_t kOpendir = 11;
constexpr uint8_t kReaddir = 12;
constexpr uint8_t kStatus = 101;
constexpr uint8_t kHandle = 102;
constexpr uint8_t kName = 104;
constexpr uint32_t kProtocolVersion = 3;

constexpr int kInFlight = 3;                  // READDIRs sent ahead of their answers
constexpr uint32_t kLargestPacket = 4 << 20;  // OpenSSH sends at most 256 KiB; more is no SFTP server
constexpr size_t kReadChunk = 64 * 1024;

void put_u32(std::string& out, uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  out.append(bytes, 4);
}

void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// A packet: its length, `type`, then `fields` as they go on the wire.
std::string packet(uint8_t type, std::string_view fields) {
  std::string p;
  put_u32(p, static_cast<uint32_t>(1 + fields.size()));
  p.push_back(static_cast<char>(type));
  p.append(fields);
  return p;
}

// A request naming one path or handle, under its id.
std::string request(uint8_t type, uint32_t id, std::string_view name) {
  std::string fields;
  put_u32(fields, id);
  put_string(fields, name);
  return packet(type, fields);
}

// Reads a packet's fields in order; any read past its end leaves it failed.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool ok() const { return ok_; }
  uint8_t u8() {
    if (!need(1)) return 0;
    return static_cast<uint8_t>(data_[at_++]);
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(data_[at_++]);
    return v;
  }
  uint64_t u64() {
    const uint64_t high = u32();
    return (high << 32) | u32();
  }
  std::string_view string() {
    const uint32_t n = u32();
    if (!need(n)) return {};
    std::string_view s = data_.substr(at_, n);
    at_ += n;
    return s;
  }
  LIBSSH2_SFTP_ATTRIBUTES attrs() {
    LIBSSH2_SFTP_ATTRIBUTES a{};
    a.flags = u32();
    if (a.flags & LIBSSH2_SFTP_ATTR_SIZE) a.filesize = u64();
    if (a.flags & LIBSSH2_SFTP_ATTR_UIDGID) {
      a.uid = u32();
      a.gid = u32();
    }
    if (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) a.permissions = u32();
    if (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) {
      a.atime = u32();
      a.mtime = u32();
    }
    if (a.flags & LIBSSH2_SFTP_ATTR_EXTENDED) {
      for (uint32_t n = u32(); n > 0 && ok_; --n) {
        string();
        string();
      }
    }
    return a;
  }

 private:
  bool need(size_t n) {
    if (ok_ && data_.size() - at_ >= n) return true;
    ok_ = false;
    return false;
  }
  std::string_view data_;
  size_t at_ = 0;
  bool ok_ = true;
};

SftpLister::Result server_said(unsigned long status) { return {LIBSSH2_ERROR_SFTP_PROTOCOL, status}; }

}  // namespace

SftpLister::Result SftpLister::unusable() {
  if (channel_ != nullptr) libssh2_channel_free(channel_);
  channel_ = nullptr;
  unanswered_ = 0;
  in_.clear();
  return server_said(LIBSSH2_FX_BAD_MESSAGE);
}

SftpLister::Result SftpLister::send(const std::string& packet) {
  for (size_t sent = 0; sent < packet.size();) {
    const ssize_t n = libssh2_channel_write(channel_, packet.data() + sent, packet.size() - sent);
    if (n < 0) return {static_cast<int>(n)};
    sent += static_cast<size_t>(n);
  }
  return {};
}

SftpLister::Result SftpLister::receive(std::string& packet) {
  char chunk[kReadChunk];
  for (;;) {
    if (in_.size() >= 4) {
      Reader header(in_);
      const uint32_t length = header.u32();
      if (length == 0 || length > kLargestPacket) return unusable();
      if (in_.size() >= 4 + static_cast<size_t>(length)) {
        packet.assign(in_, 4, length);
        in_.erase(0, 4 + static_cast<size_t>(length));
        return {};
      }
    }
    const ssize_t n = libssh2_channel_read(channel_, chunk, sizeof chunk);
    if (n < 0) return {static_cast<int>(n)};
    if (n == 0) {
      // The server ended the subsystem: nothing more comes on this channel.
      libssh2_channel_free(channel_);
      channel_ = nullptr;
      return {LIBSSH2_ERROR_CHANNEL_CLOSED};
    }
    in_.append(chunk, static_cast<size_t>(n));
  }
}

SftpLister::Result SftpLister::open_channel() {
  in_.clear();
  unanswered_ = 0;
  channel_ = libssh2_channel_open_session(session_);
  if (channel_ == nullptr) {
    const int rc = libssh2_session_last_errno(session_);
    // The server will not have another channel (a limit on sessions): libssh2's channel serves.
    if (rc == LIBSSH2_ERROR_CHANNEL_FAILURE) refused_ = true;
    return {refused_ ? 0 : rc};
  }
  libssh2_channel_handle_extended_data2(channel_, LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE);
  if (const int rc = libssh2_channel_subsystem(channel_, "sftp"); rc != 0) {
    libssh2_channel_free(channel_);
    channel_ = nullptr;
    if (rc == LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED) refused_ = true;
    return {refused_ ? 0 : rc};
  }
  std::string version_field;
  put_u32(version_field, kProtocolVersion);
  if (Result r = send(packet(kInit, version_field)); r.rc != 0) return r;
  std::string reply;
  if (Result r = receive(reply); r.rc != 0) return r;
  Reader version(reply);
  if (version.u8() != kVersion || version.u32() < kProtocolVersion || !version.ok()) {
    libssh2_channel_free(channel_);
    channel_ = nullptr;
    refused_ = true;
  }
  return {};
}

SftpLister::Result SftpLister::list(const std::string& folder, const Each& each, bool* stopped) {
  *stopped = false;
  if (channel_ == nullptr) {
    if (Result r = open_channel(); r.rc != 0 || channel_ == nullptr) return r;
  }
  std::string reply;
  // Closes of earlier listings were sent without waiting for their answers.
  for (; unanswered_ > 0; --unanswered_) {
    if (Result r = receive(reply); r.rc != 0) return r;
  }

  const uint32_t open_id = next_id_++;
  if (Result r = send(request(kOpendir, open_id, folder)); r.rc != 0) return r;
  if (Result r = receive(reply); r.rc != 0) return r;
  Reader opened(reply);
  const uint8_t type = opened.u8();
  if (opened.u32() != open_id) return unusable();
  if (type == kStatus) {
    const uint32_t status = opened.u32();
    return opened.ok() && status != LIBSSH2_FX_OK ? server_said(status) : unusable();
  }
  const std::string handle(opened.string());
  if (type != kHandle || !opened.ok()) return unusable();

  // Replies come in the order of the requests. Once the server says the end (or fails), no more are
  // sent; the answers still in flight say the same and are read before the next listing's.
  int in_flight = 0;
  bool ended = false;
  Result outcome;
  auto ask = [&]() -> Result {
    ++in_flight;
    return send(request(kReaddir, next_id_++, handle));
  };
  for (int i = 0; i < kInFlight; ++i) {
    if (Result r = ask(); r.rc != 0) return r;
  }
  while (!ended) {
    if (Result r = receive(reply); r.rc != 0) return r;
    --in_flight;
    Reader batch(reply);
    const uint8_t kind = batch.u8();
    batch.u32();  // the id: answers come in order
    if (kind == kStatus) {
      const uint32_t status = batch.u32();
      if (!batch.ok()) return unusable();
      if (status != LIBSSH2_FX_EOF) outcome = server_said(status);
      ended = true;
      continue;
    }
    if (kind != kName) return unusable();
    for (uint32_t n = batch.u32(); n > 0 && batch.ok(); --n) {
      const std::string_view name = batch.string();
      batch.string();  // the long name, as `ls -l` shows it
      const LIBSSH2_SFTP_ATTRIBUTES attrs = batch.attrs();
      if (!batch.ok()) return unusable();
      if (!ended && !each(name, attrs)) {
        *stopped = true;
        ended = true;
      }
    }
    if (!batch.ok()) return unusable();
    if (!ended) {
      if (Result r = ask(); r.rc != 0) return r;
    }
  }
  unanswered_ += in_flight;
  // Its answer is read before the next listing's: a walk does not wait a round trip per folder for it.
  if (Result r = send(request(kClose, next_id_++, handle)); r.rc != 0) return r;
  ++unanswered_;
  return outcome;
}
