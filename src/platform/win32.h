// The Win32-shaped subset of the platform that the driver library (src/driver/) is written against.
//
// Only what the library calls is declared here, with Win32 names and simplified signatures (no security
// attributes, no overlapped I/O). Handles are entries of one process-wide handle table; devices behind
// `CreateFileW` and `DeviceIoControl` are the stand-in kernel driver (platform/kernel/). Every call is
// thread-safe. Failures leave the Win32 code in the calling thread's last error, as on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace win32 {

using BOOL = int;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using LONGLONG = int64_t;
using WCHAR = char16_t;
using HANDLE = void*;
using HKEY = void*;
using SC_HANDLE = void*;
using PSID = void*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
inline uint64_t luid_value(const LUID& l) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(l.HighPart)) << 32) | l.LowPart;
}
inline LUID make_luid(uint64_t v) {
  return LUID{static_cast<DWORD>(v), static_cast<LONG>(static_cast<uint32_t>(v >> 32))};
}

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

// Win32 error codes used by the library and the stand-in.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_BAD_COMMAND = 22;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_NOT_LOCKED = 158;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_APP_INIT_FAILURE = 575;
inline constexpr DWORD ERROR_FS_DRIVER_REQUIRED = 588;
inline constexpr DWORD ERROR_INVALID_ADDRESS = 487;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_FILE_INVALID = 1006;
inline constexpr DWORD ERROR_NO_TOKEN = 1008;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_NO_MATCH = 1169;
inline constexpr DWORD ERROR_RETRY = 1237;
inline constexpr DWORD ERROR_INTERNAL_ERROR = 1359;
inline constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_UNKNOWN_COMPONENT = 1607;
inline constexpr DWORD ERROR_UNKNOWN_PRODUCT = 1605;
inline constexpr DWORD ERROR_UNKNOWN_FEATURE = 1606;

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD INFINITE = 0xFFFFFFFF;

// Last error of the calling thread.
DWORD GetLastError();
void SetLastError(DWORD code);

// Closes any handle of the table (events, threads, tokens, devices, registry keys, services).
BOOL CloseHandle(HANDLE h);

// Events. A named event is found by `OpenEventW` while any handle to it is open.
HANDLE CreateEventW(BOOL manual_reset, BOOL initial_state, const WCHAR* name);
HANDLE OpenEventW(const WCHAR* name);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);
// Waits on events (signalled) and threads (ended); timed waits go through platform::clock().
DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);
// Waits for any one of `count` handles (wait_all must be FALSE); WAIT_OBJECT_0 + index of the first.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);

// Threads. A thread created suspended runs only after `ResumeThread`; `TerminateThread` is honoured only
// for a thread that never ran (it then ends without calling its routine).
using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);
HANDLE CreateThread(LPTHREAD_START_ROUTINE start, void* parameter, BOOL suspended, DWORD* thread_id);
DWORD ResumeThread(HANDLE h);
BOOL TerminateThread(HANDLE h, DWORD exit_code);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
HANDLE GetCurrentProcess();  // pseudo handle, never closed

// Thread-local slots.
inline constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFF;
DWORD TlsAlloc();
BOOL TlsFree(DWORD index);
BOOL TlsSetValue(DWORD index, void* value);
void* TlsGetValue(DWORD index);

// Devices: "\\.\<name>" opens a device of the stand-in kernel driver.
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_SHARE_READ = 1;
inline constexpr DWORD FILE_SHARE_WRITE = 2;
HANDLE CreateFileW(const WCHAR* name, DWORD access, DWORD share, DWORD disposition);
// `in` is not const: requests of transfer type METHOD_NEITHER are answered in the caller's buffer.
BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                     DWORD* returned);

// Registry: a file-backed store under the system folder; volatile keys live only in this process.
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002});
inline constexpr DWORD KEY_READ = 0x20019;
inline constexpr DWORD KEY_WRITE = 0x20006;
inline constexpr DWORD KEY_WOW64_64KEY = 0x100;
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_QWORD = 11;
LONG RegOpenKeyExW(HKEY root, const WCHAR* subkey, DWORD options, DWORD sam, HKEY* result);
LONG RegCreateKeyExW(HKEY root, const WCHAR* subkey, DWORD options, DWORD sam, HKEY* result);
// `name_chars` in: capacity in characters; out: length without terminator.
LONG RegEnumKeyExW(HKEY key, DWORD index, WCHAR* name, DWORD* name_chars);
// `size` in: capacity in bytes; out: bytes stored (ERROR_MORE_DATA when it does not fit; data may be null).
LONG RegQueryValueExW(HKEY key, const WCHAR* value_name, DWORD* type, BYTE* data, DWORD* size);
LONG RegSetValueExW(HKEY key, const WCHAR* value_name, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteTreeW(HKEY root, const WCHAR* subkey);
LONG RegCloseKey(HKEY key);

// Tokens and SIDs. A user's SID is "S-1-22-1-<uid>"; its logon session LUID is derived from the uid.
inline constexpr DWORD TOKEN_QUERY = 0x8;
enum TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenStatistics = 10 };
struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_STATISTICS {
  LUID TokenId;
  LUID AuthenticationId;
};
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
// No thread impersonates here: always fails with ERROR_NO_TOKEN.
BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL open_as_self, HANDLE* token);
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, void* info, DWORD size, DWORD* needed);
BOOL ConvertSidToStringSidA(PSID sid, char** text);  // free with LocalFree
void* LocalFree(void* p);

// Logon sessions: only the process's own.
struct LSA_UNICODE_STRING {
  uint16_t Length;  // bytes
  uint16_t MaximumLength;
  WCHAR* Buffer;
};
struct SECURITY_LOGON_SESSION_DATA {
  ULONG Size;
  LUID LogonId;
  LSA_UNICODE_STRING UserName;
  ULONG Session;
};
LONG LsaEnumerateLogonSessions(ULONG* count, LUID** sessions);
LONG LsaGetLogonSessionData(LUID* session, SECURITY_LOGON_SESSION_DATA** data);
LONG LsaFreeReturnBuffer(void* buffer);
BOOL GetUserNameW(WCHAR* buffer, DWORD* chars);

// System information.
struct SYSTEM_INFO {
  DWORD dwPageSize;
  DWORD dwNumberOfProcessors;
  DWORD dwAllocationGranularity;
};
void GetSystemInfo(SYSTEM_INFO* info);
BOOL GetComputerNameW(WCHAR* buffer, DWORD* chars);
// Bit n set: drive letter 'A'+n is in use (A to C always, plus the stand-in's letters).
DWORD GetLogicalDrives();
// Now as a FILETIME value (100 ns units since 1601).
LONG NtQuerySystemTime(int64_t* time);
inline constexpr LONG STATUS_SUCCESS = 0;
inline constexpr LONG STATUS_UNSUCCESSFUL = static_cast<LONG>(0xC0000001);
ULONG LsaNtStatusToWinError(LONG status);

// Service control manager: answers for the kernel drivers' services that the stand-in registers.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x1;
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x1;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x4;
inline constexpr DWORD SERVICE_RUNNING = 4;
struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
SC_HANDLE OpenSCManagerW(const WCHAR* machine, const WCHAR* database, DWORD access);
SC_HANDLE OpenServiceW(SC_HANDLE manager, const WCHAR* name, DWORD access);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
// The service's executable path (the one field of QUERY_SERVICE_CONFIGW the library reads).
BOOL QueryServiceBinaryPathW(SC_HANDLE service, std::u16string* path);
BOOL CloseServiceHandle(SC_HANDLE h);
// Windows folders as the stand-in's file names use them.
std::u16string GetWindowsDirectoryW();
std::u16string GetSystemDirectoryW();
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
// Files of the installed driver package (registered by the stand-in); anything else does not exist.
DWORD GetFileAttributesW(const WCHAR* path);
// The file version of a driver-package file (dwFileVersionMS, dwFileVersionLS); FALSE when it has none.
BOOL GetFileVersionW(const WCHAR* path, DWORD* version_ms, DWORD* version_ls);

// Virtual memory: address space reserved once and committed page by page. Page size and allocation
// granularity are those of GetSystemInfo. `VirtualFree` with MEM_RELEASE takes the reservation's base and
// size 0; MEM_DECOMMIT gives back whole pages (their contents are lost).
inline constexpr DWORD MEM_COMMIT = 0x1000;
inline constexpr DWORD MEM_RESERVE = 0x2000;
inline constexpr DWORD MEM_DECOMMIT = 0x4000;
inline constexpr DWORD MEM_RELEASE = 0x8000;
inline constexpr DWORD PAGE_NOACCESS = 0x01;
inline constexpr DWORD PAGE_READWRITE = 0x04;
void* VirtualAlloc(void* address, size_t size, DWORD type, DWORD protect);
BOOL VirtualFree(void* address, size_t size, DWORD type);
BOOL VirtualUnlock(void* address, size_t size);

// Bitmaps over a caller-owned buffer of whole 32-bit words; bit i is bit (i % 32) of word i / 32.
struct RTL_BITMAP {
  ULONG SizeOfBitMap;  // bits
  ULONG* Buffer;
};
void RtlInitializeBitMap(RTL_BITMAP* bitmap, ULONG* buffer, ULONG bits);
// Finds `count` clear bits in a row, searching from `hint` to the end and then from the start, sets them
// and answers the first one's index; 0xFFFFFFFF when there is no such run (nothing is set then).
ULONG RtlFindClearBitsAndSet(RTL_BITMAP* bitmap, ULONG count, ULONG hint);
void RtlClearBits(RTL_BITMAP* bitmap, ULONG first, ULONG count);
bool RtlAreBitsSet(const RTL_BITMAP* bitmap, ULONG first, ULONG count);

// Event log (source "vido6"): each report is written to the "info" logger and recorded for tests.
inline constexpr WORD EVENTLOG_ERROR_TYPE = 1;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 4;
HANDLE RegisterEventSourceW(const WCHAR* server, const WCHAR* source);
BOOL ReportEventW(HANDLE source, WORD type, WORD category, DWORD event_id, const std::u16string& text,
                  const void* raw_data, DWORD raw_size);
BOOL DeregisterEventSource(HANDLE source);

// Shell and window messages.
inline constexpr DWORD BSF_FORCEIFHUNG = 0x20;
inline constexpr DWORD BSM_APPLICATIONS = 0x8;
inline constexpr DWORD WM_DEVICECHANGE = 0x219;
inline constexpr DWORD DBT_DEVICEARRIVAL = 0x8000;
inline constexpr DWORD DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr DWORD DBT_DEVTYP_VOLUME = 2;
inline constexpr WORD DBTF_NET = 2;
struct DEV_BROADCAST_VOLUME {
  DWORD dbcv_size;
  DWORD dbcv_devicetype;
  DWORD dbcv_reserved;
  DWORD dbcv_unitmask;
  WORD dbcv_flags;
};
LONG BroadcastSystemMessageW(DWORD flags, DWORD* recipients, DWORD message, uintptr_t wparam, intptr_t lparam);
inline constexpr LONG SHCNE_UPDATEDIR = 0x1000;
inline constexpr DWORD SHCNF_PATHW = 0x5;
void SHChangeNotify(LONG event, DWORD flags, const void* item1, const void* item2);
inline constexpr DWORD MB_ICONERROR = 0x10;
int MessageBoxW(HANDLE owner, const WCHAR* text, const WCHAR* caption, DWORD type);
void OutputDebugStringW(const WCHAR* text);

// UTF-16 <-> UTF-8 for the Win32 boundary (unpaired surrogates and invalid bytes become U+FFFD).
std::u16string to_utf16(std::string_view utf8);
std::string to_utf8(std::u16string_view utf16);
// Length of a zero-terminated UTF-16 string.
size_t wcs_length(const WCHAR* s);

}  // namespace win32
