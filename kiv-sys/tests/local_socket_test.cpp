/*
 * Tests for local stream sockets: binding a listener to a name in the abstract namespace,
 * connecting to it, accepting, and exchanging bytes. Each test builds a fresh name with
 * unique_name, binds a listener to it, connects with connect_local, and then calls accept on the
 * listener. Failures come back as results that carry an IoErrorKind, which the tests check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "kiv/sys/local_socket.hpp"

namespace {

using namespace kiv::sys;

// A name no other test process uses at the same time.
std::string unique_name(std::string_view tag) {
  // Shared by every call in the process, so each call gets a new number; the pid keeps names apart
  // between processes, e.g. "kiv-sys-test-1234-0-echo".
  static std::atomic<int> counter{0};
  return "kiv-sys-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::string(tag);
}

bool is_cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(LocalSocket, RefusesNamesThatCannotBeUsedWhole) {
  // The names tried are empty, one with an inner NUL, and one of 108 bytes. Each must be refused
  // as InvalidInput by both bind and connect.
  for (const std::string& name : {std::string(), std::string("a\0b", 3), std::string(108, 'n')}) {
    const auto listener = LocalListener::bind(name);
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().kind, IoErrorKind::InvalidInput);
    const auto stream = connect_local(name);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().kind, IoErrorKind::InvalidInput);
  }
}

TEST(LocalSocket, BindsTheExactNameInTheAbstractNamespace) {
  std::string name = unique_name("long-");
  name.resize(kMaxLocalSocketName, 'x');
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener) << listener.error().to_string();

  sockaddr_un bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(listener->fd(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  // An abstract address is its leading NUL plus the name's bytes, with no terminator. On Linux,
  // sun_path starts at offset 2, so a 10-byte name gives a length of 2 + 1 + 10 = 13.
  EXPECT_EQ(length, offsetof(sockaddr_un, sun_path) + 1 + name.size());
  EXPECT_EQ(bound.sun_path[0], '\0');
  EXPECT_EQ(std::string(bound.sun_path + 1, name.size()), name);

  // The name is still held by the listener above, so a second bind collides with it.
  const auto taken = LocalListener::bind(name);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, IoErrorKind::AddrInUse);

  // A prefix of the name is another address.
  const auto prefix = connect_local(name.substr(0, name.size() - 1));
  ASSERT_FALSE(prefix);
  EXPECT_EQ(prefix.error().kind, IoErrorKind::ConnectionRefused);
}

TEST(LocalSocket, StreamsCarryBytesBothWaysAndKnowTheirPeer) {
  const std::string name = unique_name("echo");
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener);
  auto client = connect_local(name);
  ASSERT_TRUE(client) << client.error().to_string();
  auto server = listener->accept();
  ASSERT_TRUE(server);

  EXPECT_TRUE(is_cloexec(listener->fd()));
  EXPECT_TRUE(is_cloexec(client->fd()));
  EXPECT_TRUE(is_cloexec(server->fd()));

  ASSERT_EQ(client->write_some("ping").value(), 4u);
  char buffer[8];
  ASSERT_EQ(server->read_some(buffer, sizeof buffer).value(), 4u);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  ASSERT_EQ(server->write_some("pong").value(), 4u);
  ASSERT_EQ(client->read_some(buffer, sizeof buffer).value(), 4u);
  EXPECT_TRUE(client->flush());

  EXPECT_EQ(server->peer_uid().value(), ::geteuid());
  EXPECT_TRUE(server->peer_is_own_user());

  // The end of the stream once the peer has gone.
  *client = LocalStream(OwnedFd());
  EXPECT_EQ(server->read_some(buffer, sizeof buffer).value(), 0u);
}

TEST(LocalSocket, WritingToADepartedPeerIsABrokenPipeNotASignal) {
  const std::string name = unique_name("gone");
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener);
  auto client = connect_local(name);
  ASSERT_TRUE(client);
  {
    // The accepted end is closed as this scope ends, so the client's peer is gone.
    auto server = listener->accept();
    ASSERT_TRUE(server);
  }
  // The first send may still be taken; a later one meets the closed end.
  IoResult<std::size_t> sent = client->write_some("x");
  // The loop makes up to ten more sends and stops at the first failure. Reaching the assertions at
  // all shows the process was not ended by SIGPIPE.
  for (int i = 0; i < 10 && sent; ++i) sent = client->write_some("x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, IoErrorKind::BrokenPipe);
}

TEST(LocalSocket, ConnectingWithoutAListenerFailsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  const auto stream = connect_local(unique_name("nobody"));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind, IoErrorKind::ConnectionRefused);
  // The five-second bound catches a connect that waits or retries instead of failing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(LocalSocket, AcceptWaitsForTheNextClient) {
  const std::string name = unique_name("wait");
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener);
  std::thread late([&] {
    // The delay means accept below is most likely already waiting when the client connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto client = connect_local(name);
    if (client) (void)client->write_some("z");
  });
  auto server = listener->accept();
  ASSERT_TRUE(server);
  char byte = 0;
  // The byte 'z' shows that the accepted stream belongs to the late client.
  EXPECT_EQ(server->read_some(&byte, 1).value(), 1u);
  EXPECT_EQ(byte, 'z');
  late.join();
}

}  // namespace
