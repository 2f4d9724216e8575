// Who owns the client end of a loopback connection, asked of the kernel's socket table while the client
// (another account) holds its socket, has shut its sending side, or has written and closed it already.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/socket_owner.h"
#include "support/as_nobody.h"

namespace {

using namespace std::chrono_literals;

enum class ClientEnd { held, half_shut, closed };

struct OwnerCase {
  const char* what;
  ClientEnd end;
  long expected;  // 65534: nobody's; -1: cannot be told
};

void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.what; }

class SocketOwnerTest : public testing::TestWithParam<OwnerCase> {};

TEST_P(SocketOwnerTest, OnlyALiveSocketNamesItsOwner) {
  const OwnerCase& c = GetParam();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  int client_rc = -1;
  std::thread client([&] {
    client_rc = testing_support::as_nobody("/", [&] {
      ::close(release[1]);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 1;
      if (::send(fd, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL) != 18) return 2;
      if (c.end == ClientEnd::half_shut) ::shutdown(fd, SHUT_WR);
      if (c.end == ClientEnd::closed) ::close(fd);
      if (::write(ready[1], "y", 1) != 1) return 3;
      char got;
      while (::read(release[0], &got, 1) > 0) {
      }
      return 0;
    });
  });
  char got = 0;
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  const int fd = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  // The closed client's entry turns into one no process owns some tens of milliseconds after its close;
  // a busy server asks about then.
  std::this_thread::sleep_for(150ms);
  const long uid = app::loopback_peer_uid(fd);
  EXPECT_EQ(uid, c.expected) << c.what;
  EXPECT_FALSE(app::same_account(uid)) << c.what;
  // The request is still there to be read: only the owner check keeps it out.
  char buf[32];
  EXPECT_GT(::recv(fd, buf, sizeof buf, MSG_DONTWAIT), 0) << c.what;

  ::close(release[1]);
  client.join();
  EXPECT_EQ(client_rc, 0) << c.what;
  for (int f : {fd, listener, ready[0], ready[1], release[0]}) ::close(f);
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketOwnerTest,
                         testing::Values(OwnerCase{"held open", ClientEnd::held, 65534},
                                         OwnerCase{"sending side shut", ClientEnd::half_shut, 65534},
                                         OwnerCase{"written and closed", ClientEnd::closed, -1}),
                         [](const testing::TestParamInfo<OwnerCase>& info) {
                           switch (info.param.end) {
                             case ClientEnd::held: return std::string("HeldOpen");
                             case ClientEnd::half_shut: return std::string("HalfShut");
                             case ClientEnd::closed: return std::string("WrittenAndClosed");
                           }
                           return std::string();
                         });

}  // namespace
