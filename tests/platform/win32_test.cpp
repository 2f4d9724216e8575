// The Win32-shaped platform subset: handles, events, threads, thread-local slots, registry, tokens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/win32.h"
#include "platform/win32_objects.h"

using namespace win32;

namespace {

TEST(Win32Events, ManualAndAutoResetAndTheNamedRegistry) {
  HANDLE manual = CreateEventW(TRUE, FALSE, u"Global\\TestEvent");
  HANDLE automatic = CreateEventW(FALSE, TRUE, nullptr);
  platform::ManualClock clock;
  platform::set_clock(&clock);
  EXPECT_EQ(WaitForSingleObject(manual, 10), WAIT_TIMEOUT);
  platform::set_clock(nullptr);
  HANDLE same = OpenEventW(u"Global\\TestEvent");
  ASSERT_NE(same, nullptr);
  SetEvent(same);
  EXPECT_EQ(WaitForSingleObject(manual, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays signalled
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);  // taken by the first wait
  HANDLE both[2] = {automatic, manual};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  CloseHandle(manual);
  CloseHandle(same);
  EXPECT_EQ(OpenEventW(u"Global\\TestEvent"), nullptr);  // gone with its last handle
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  CloseHandle(automatic);
  EXPECT_FALSE(CloseHandle(automatic));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

std::atomic<int> g_runs{0};
DWORD count_run(void*) {
  ++g_runs;
  return 0;
}

TEST(Win32Threads, SuspendedThreadsRunOnlyWhenResumedAndCanBeDiscarded) {
  g_runs = 0;
  HANDLE a = CreateThread(count_run, nullptr, TRUE, nullptr);
  HANDLE b = CreateThread(count_run, nullptr, TRUE, nullptr);
  EXPECT_EQ(g_runs, 0);
  ResumeThread(a);
  EXPECT_EQ(WaitForSingleObject(a, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(TerminateThread(b, 0));
  EXPECT_EQ(WaitForSingleObject(b, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(g_runs, 1);
  EXPECT_FALSE(TerminateThread(a, 0));  // it ran: not stoppable
  CloseHandle(a);
  CloseHandle(b);
}

DWORD tls_probe(void* p) {
  auto slot = *static_cast<DWORD*>(p);
  return TlsGetValue(slot) == nullptr ? 0 : 1;
}

TEST(Win32Threads, ThreadLocalSlotsAreSeparatePerThread) {
  DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  int value = 5;
  TlsSetValue(slot, &value);
  EXPECT_EQ(TlsGetValue(slot), &value);
  std::atomic<DWORD> other{9};
  std::pair<DWORD, std::atomic<DWORD>*> probe(slot, &other);
  HANDLE t = CreateThread([](void* p) -> DWORD {
    auto* pair = static_cast<std::pair<DWORD, std::atomic<DWORD>*>*>(p);
    *pair->second = tls_probe(&pair->first);
    return 0;
  }, &probe, FALSE, nullptr);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  EXPECT_EQ(other, 0u);
  TlsSetValue(slot, nullptr);
  EXPECT_TRUE(TlsFree(slot));
}

TEST(Win32Registry, ValuesPersistUnlessTheKeyIsVolatile) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Test\\Kept", REG_OPTION_NON_VOLATILE, KEY_WRITE, &key), 0);
  DWORD v = 42;
  ASSERT_EQ(RegSetValueExW(key, u"Answer", REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v), 0);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Test\\Gone", REG_OPTION_VOLATILE, KEY_WRITE, &key), 0);
  RegSetValueExW(key, u"Answer", REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v);
  RegCloseKey(key);
  std::ifstream in(platform::system_dir() + "/registry.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Kept"), std::string::npos);
  EXPECT_EQ(text.find("Gone"), std::string::npos);

  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\test\\KEPT", 0, KEY_READ, &key), 0);  // any case
  DWORD type = 0, got = 0, size = 2;
  EXPECT_EQ(RegQueryValueExW(key, u"answer", &type, reinterpret_cast<BYTE*>(&got), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(RegQueryValueExW(key, u"Answer", &type, reinterpret_cast<BYTE*>(&got), &size), 0);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(got, 42u);
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Test", 0, KEY_READ, &key), 0);
  WCHAR name[64];
  DWORD chars = 64;
  ASSERT_EQ(RegEnumKeyExW(key, 0, name, &chars), 0);
  EXPECT_EQ(std::u16string(name, chars), u"Gone");
  chars = 64;
  ASSERT_EQ(RegEnumKeyExW(key, 1, name, &chars), 0);
  EXPECT_EQ(std::u16string(name, chars), u"Kept");
  chars = 64;
  EXPECT_EQ(RegEnumKeyExW(key, 2, name, &chars), ERROR_NO_MORE_ITEMS);
  RegCloseKey(key);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Test"), 0);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Test\\Kept", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST(Win32Security, TheProcessTokenNamesTheUnixUser) {
  HANDLE token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD needed = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<uint8_t> buf(needed);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buf.data(), needed, &needed));
  char* text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text));
  EXPECT_EQ(std::string(text), "S-1-22-1-" + std::to_string(::geteuid()));
  LocalFree(text);
  TOKEN_STATISTICS stats;
  ASSERT_TRUE(GetTokenInformation(token, TokenStatistics, &stats, sizeof stats, &needed));
  ULONG count = 0;
  LUID* sessions = nullptr;
  ASSERT_EQ(LsaEnumerateLogonSessions(&count, &sessions), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(luid_value(sessions[0]), luid_value(stats.AuthenticationId));
  LsaFreeReturnBuffer(sessions);
  CloseHandle(token);
  HANDLE none;
  EXPECT_FALSE(OpenThreadToken(nullptr, TOKEN_QUERY, TRUE, &none));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
}

TEST(Win32Strings, Utf16RoundTripsAndReplacesInvalidInput) {
  for (const char* s : {"", "plain", "caf\xC3\xA9", "\xF0\x9F\x98\x80 smile"}) EXPECT_EQ(to_utf8(to_utf16(s)), s);
  EXPECT_EQ(to_utf16("\xF0\x9F\x98\x80").size(), 2u);
  EXPECT_EQ(to_utf16("a\xFF"), u"a\xFFFD");
}

}  // namespace
