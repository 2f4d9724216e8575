#include "driver/adapter/mount.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "core/log.h"
#include "platform/clock.h"
#include "driver/adapter/adapter.h"
#include "driver/adapter/conversions.h"

using vido::EVidoError;
using win32::WCHAR;

namespace adapter {

vido::VidoFileSystem& vido_file_system() {
  static vido::VidoFileSystem fs;
  return fs;
}

}  // namespace adapter

namespace {

constexpr uint32_t kMountPointFlags = 0x10040002;  // network-share form, per logon session, share option 2

std::u16string widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

void message_box(const std::u16string& text, const std::u16string& caption) {
  win32::MessageBoxW(nullptr, text.c_str(), caption.c_str(), win32::MB_ICONERROR);
}

bool is_letter_mount_point(const std::u16string& m) {
  return m.size() == 2 && m[1] == u':' &&
         ((m[0] >= u'A' && m[0] <= u'Z') || (m[0] >= u'a' && m[0] <= u'z'));
}

// One write, so that no other line on standard output can come between its parts.
void write_claim_line(const std::string& claimed) {
  const std::string line =
      "CORVALTINE_CLAIM_MOUNTPOINT:" + std::to_string(getpid()) + ":" + claimed + ":\n";
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

bool own_logon_session(win32::LUID* luid) {
  win32::HANDLE token = nullptr;
  if (!win32::OpenProcessToken(win32::GetCurrentProcess(), win32::TOKEN_QUERY, &token)) return false;
  win32::TOKEN_STATISTICS stats{};
  win32::DWORD needed = 0;
  const bool ok = win32::GetTokenInformation(token, win32::TokenStatistics, &stats, sizeof stats, &needed) != 0;
  win32::CloseHandle(token);
  if (ok) *luid = stats.AuthenticationId;
  return ok;
}

// Adds the mount point for every other logon session of the mounting user; returns what was added.
std::vector<win32::LUID> add_session_mount_points(vido::VidoFileSystem& fs, const std::u16string& text) {
  std::vector<win32::LUID> added;
  std::vector<WCHAR> user(32767, 0);
  win32::DWORD chars = static_cast<win32::DWORD>(user.size());
  if (!win32::GetUserNameW(user.data(), &chars)) return added;
  const std::u16string user_name(user.data(), win32::wcs_length(user.data()));
  win32::LUID own{};
  const bool know_own = own_logon_session(&own);
  win32::ULONG count = 0;
  win32::LUID* sessions = nullptr;
  if (win32::LsaEnumerateLogonSessions(&count, &sessions) != 0) return added;
  for (win32::ULONG i = 0; i < count; ++i) {
    // The mount point without a logon session already serves our own session; adding it again collides.
    if (know_own && win32::luid_value(sessions[i]) == win32::luid_value(own)) continue;
    win32::SECURITY_LOGON_SESSION_DATA* data = nullptr;
    if (win32::LsaGetLogonSessionData(&sessions[i], &data) != 0 || data == nullptr) continue;
    const std::u16string name(data->UserName.Buffer, data->UserName.Length / 2);
    const win32::LUID logon = data->LogonId;
    win32::LsaFreeReturnBuffer(data);
    if (name != user_name) continue;
    try {
      fs.AddMountPoint(text, kMountPointFlags, &logon);
      added.push_back(logon);
    } catch (...) {
      win32::LsaFreeReturnBuffer(sessions);
      for (const auto& l : added) {
        try {
          fs.RemoveMountPoint(text, kMountPointFlags, &l);
        } catch (...) {
        }
      }
      throw;
    }
  }
  win32::LsaFreeReturnBuffer(sessions);
  return added;
}

std::u16string mount_point_text(const std::u16string& mount_point, const std::u16string& drive_id, uint32_t session) {
  return mount_point + u";Corvaltine;" + drive_id + u"-" + widen(std::to_string(session));
}

// Adds the mount point (no session, then the user's other sessions) and claims it; on failure leaves
// nothing of it behind and throws.
void add_mount_points(vido::VidoFileSystem& fs, const std::u16string& text, const std::string& claimed) {
  win32::OutputDebugStringW(text.c_str());
  fs.AddMountPoint(text, kMountPointFlags, nullptr);
  try {
    add_session_mount_points(fs, text);
  } catch (...) {
    try {
      fs.RemoveMountPoint(text, kMountPointFlags, nullptr);
    } catch (...) {
    }
    throw;
  }
  write_claim_line(claimed);
}

// Everything the mount left: mount points, the volume, the storage. Only what still exists (an
// ejection has already taken the storage away).
void tear_down(vido::VidoFileSystem& fs) {
  if (fs.Ejected()) {
    // The ejection routine is stopping the storage on the watcher thread; let it finish.
    for (int i = 0; i < 2000 && fs.StorageActive(); ++i) platform::sleep_for(std::chrono::milliseconds(5));
    return;
  }
  if (!fs.StorageActive()) return;
  while (fs.StorageActive() && fs.MountPointCount() > 0) fs.RemoveMountPointAt(0);
  if (fs.IsMounted()) fs.UnmountVolume(false);
  fs.StopStorage(false);
}

int mount_and_serve(int argc, char** argv, const fs::fuse_operations* ops) {
  auto& state = adapter::adapter_state();
  state.fuse_ops = ops;
  if (state.unmount_event == nullptr) state.unmount_event = win32::CreateEventW(win32::TRUE, win32::FALSE, nullptr);
  win32::ResetEvent(state.unmount_event);
  const uint32_t session = 0;  // one session here: the process's own

  win32::HANDLE token = nullptr;
  std::string sid = "error";
  if (win32::OpenProcessToken(win32::GetCurrentProcess(), win32::TOKEN_QUERY, &token)) {
    sid = token_user_sid(token);
    win32::CloseHandle(token);
  }
  if (sid == "error") return -5;
  state.mount_user_sid = sid;

  std::u16string label = u"Corvaltine";
  std::u16string drive_id;
  bool removable = false;
  auto converted = [](const std::string& s) { return adapter::utf8_to_utf16(s).value_or(std::u16string()); };
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i] != nullptr ? argv[i] : "";
    if (arg.rfind("-volname=", 0) == 0) {
      label = converted(arg.substr(9));
    } else if (arg.rfind("volname=", 0) == 0) {
      label = converted(arg.substr(8));
    } else if (arg.rfind("-id=", 0) == 0) {
      drive_id = converted(arg.substr(4));
    } else if (arg.find("qorm=") != std::string::npos) {
      continue;
    } else if (arg == "-r") {
      removable = true;
    }
  }
  state.volume_label = label;
  const std::string mount_arg = argc > 0 && argv[argc - 1] != nullptr ? argv[argc - 1] : "";

  vido::VidoFileSystem& fs = adapter::vido_file_system();
  adapter::register_handlers(fs);
  fs.SetExtraMountFlag(true);
  try {
    vido::VidoFileSystem::Initialize("Corvaltine5");
  } catch (const EVidoError& e) {
    message_box(e.Message(), u"Cannot initizialize filesystm driver");
    return -1;
  }
  fs.SetFileSystemName(u"QORM");
  if (removable) fs.SetStorageFlags(2);
  try {
    fs.StartStorage();
  } catch (const EVidoError&) {
    message_box(u"Corvaltine couldn't create the storage device. Please reboot to finish the upgrade process. Sorry!",
                u"Cannot mount Corvaltine - Sorry!");
    return -1;
  }
  fs.SetChannelOption(true);
  fs.SetCacheEnabled(true);
  try {
    fs.MountVolume(50000);
  } catch (const EVidoError& e) {
    message_box(e.Message(), u"Incomplete installation - please uninstall Corvaltine, reboot, and re-install");
    try {
      fs.StopStorage(true);
    } catch (...) {
    }
    return -1;
  }

  set_mountpoint_label(drive_id + u"-" + widen(std::to_string(session)), label);

  std::u16string mount_point = converted(mount_arg);
  bool claimed = false;
  std::u16string last_error;
  if (is_letter_mount_point(mount_point)) {
    mount_point[0] = static_cast<char16_t>(mount_point[0] & ~0x20);  // upper case
    try {
      add_mount_points(fs, mount_point_text(mount_point, drive_id, session),
                       std::string(1, static_cast<char>(mount_point[0])));
      claimed = true;
    } catch (const EVidoError& e) {
      last_error = e.Message();
      for (char16_t letter = u'Z'; letter >= u'D' && !claimed; --letter) {
        mount_point[0] = letter;
        try {
          add_mount_points(fs, mount_point_text(mount_point, drive_id, session),
                           std::string(1, static_cast<char>(letter)));
          claimed = true;
          struct statvfs scratch {};
          if (auto m = adapter::utf16_to_utf8(mount_point); m && ops->statfs != nullptr) ops->statfs(m->c_str(), &scratch);
        } catch (const EVidoError& e2) {
          last_error = e2.Message();
        }
      }
    }
  } else if (!mount_point.empty() && mount_arg[0] == '/') {
    try {
      add_mount_points(fs, mount_point_text(mount_point, drive_id, session), mount_arg);
      claimed = true;
    } catch (const EVidoError& e) {
      last_error = e.Message();
    }
  } else {
    last_error = u"The mount point is neither a drive letter nor an absolute directory";
  }
  if (!claimed) {
    // A volume nobody can reach is not a running drive.
    message_box(last_error, u"Cannot mount Corvaltine - Sorry!");
    try {
      tear_down(fs);
    } catch (...) {
    }
    return -1;
  }

  if (ops->init != nullptr) ops->init(nullptr);
  win32::WaitForSingleObject(state.unmount_event, win32::INFINITE);

  try {
    tear_down(fs);
  } catch (const EVidoError& e) {
    message_box(e.Message(), u"Mounter");
  }
  return 0;
}

}  // namespace

int vido_mount(int argc, char** argv, const fs::fuse_operations* ops, size_t, void*) {
  try {
    return mount_and_serve(argc, argv, ops);
  } catch (const EVidoError& e) {
    LOG(ERROR) << "mount failed: " << e.what() << " (" << e.ErrorCode() << ")";
  } catch (const std::exception& e) {
    LOG(ERROR) << "mount failed: " << e.what();
  } catch (...) {
    LOG(ERROR) << "mount failed";
  }
  return -1;
}

std::string token_user_sid(win32::HANDLE token) {
  win32::DWORD needed = 0;
  if (win32::GetTokenInformation(token, win32::TokenUser, nullptr, 0, &needed) ||
      win32::GetLastError() != win32::ERROR_INSUFFICIENT_BUFFER || needed == 0) {
    return "error";
  }
  std::vector<uint8_t> buffer(needed, 0);
  if (!win32::GetTokenInformation(token, win32::TokenUser, buffer.data(), needed, &needed)) return "error";
  const auto* user = reinterpret_cast<const win32::TOKEN_USER*>(buffer.data());
  char* text = nullptr;
  if (!win32::ConvertSidToStringSidA(user->User.Sid, &text) || text == nullptr) return "error";
  std::string sid(text);
  win32::LocalFree(text);
  return sid;
}

void set_mountpoint_label(const std::u16string& key_suffix, const std::u16string& label) {
  const std::u16string key_name =
      u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\##Corvaltine#" + key_suffix;
  win32::HKEY key = nullptr;
  if (win32::RegCreateKeyExW(win32::HKEY_CURRENT_USER, key_name.c_str(), win32::REG_OPTION_NON_VOLATILE,
                             win32::KEY_WRITE, &key) != 0) {
    return;
  }
  win32::RegSetValueExW(key, u"_LabelFromReg", win32::REG_SZ, reinterpret_cast<const win32::BYTE*>(label.data()),
                        static_cast<win32::DWORD>(label.size() * 2));
  win32::RegCloseKey(key);
}

