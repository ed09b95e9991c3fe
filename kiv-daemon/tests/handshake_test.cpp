/*
 * Tests the hello exchange that opens a connection. check_hello compares a decoded Hello with the
 * role the caller expects, testing the version against a minimum of 1 before it tests the role.
 * read_hello reads one frame, requires the kind hello, decodes the payload as a Hello and runs
 * check_hello, reporting its refusals as InvalidData. send_hello writes the fixed hello frame, and
 * a last test carries it over a real listening socket and checks the listen and connect errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace {

using namespace daemon_test;
using kiv::daemon::check_hello;
using kiv::daemon::HandshakeError;
using kiv::daemon::Hello;
using kiv::daemon::IncompatibleVersion;
using kiv::daemon::read_hello;
using kiv::daemon::Role;
using kiv::daemon::UnexpectedRole;

TEST(CheckHello, TestsTheVersionFirstThenTheRole) {
  struct Case {
    Hello hello;
    Role expected;
    std::optional<HandshakeError> error;
    const char* message;
  };
  // The fourth case would also fail on its role, yet it reports the version, which shows the
  // version is tested first. Versions above the minimum, such as 7, pass.
  const Case cases[] = {
      {Hello{1, Role::Brain}, Role::Brain, std::nullopt, ""},
      {Hello{7, Role::Brain}, Role::Brain, std::nullopt, ""},
      {Hello{1, Role::Broker}, Role::Broker, std::nullopt, ""},
      {Hello{0, Role::Broker}, Role::Brain, IncompatibleVersion{0, 1}, "peer protocol version 0 below minimum supported 1"},
      {Hello{1, Role::Broker}, Role::Brain, UnexpectedRole{Role::Brain, Role::Broker}, "expected peer role Brain, got Broker"},
      {Hello{3, Role::Brain}, Role::Broker, UnexpectedRole{Role::Broker, Role::Brain}, "expected peer role Broker, got Brain"},
  };
  for (const Case& c : cases) {
    const auto result = check_hello(c.hello, c.expected);
    if (!c.error) {
      EXPECT_TRUE(result) << c.hello.protocol_version;
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *c.error);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(ReadHello, AcceptsOnlyAHelloOfTheExpectedRole) {
  struct Case {
    std::string body;
    std::optional<Hello> hello;  // none: refused as invalid data
    const char* message_part;
  };
  // Only the payload's version is checked: the second body's envelope says 0 and is still
  // accepted. Kinds and role names must match case exactly, unknown payload keys are ignored, and
  // a missing payload is refused with a message naming struct Hello.
  const Case cases[] = {
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":7,"role":"brain"}})", Hello{7, Role::Brain}, ""},
      {R"({"protocol_version":0,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})", Hello{1, Role::Brain}, ""},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain","x":2}})", Hello{1, Role::Brain}, ""},
      {R"({"protocol_version":1,"kind":"hello","payload":[1,"brain"]})", Hello{1, Role::Brain}, ""},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"broker"}})", std::nullopt,
       "peer protocol version 0 below minimum supported 1"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})", std::nullopt,
       "expected peer role Brain, got Broker"},
      {R"({"protocol_version":1,"kind":"digest_snapshot","payload":{"id":"cc"}})", std::nullopt,
       "expected hello frame, got kind digest_snapshot"},
      {R"({"protocol_version":1,"kind":"Hello","payload":{"protocol_version":1,"role":"brain"}})", std::nullopt,
       "expected hello frame, got kind Hello"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1}})", std::nullopt, "missing field `role`"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"Brain"}})", std::nullopt,
       "unknown variant `Brain`"},
      {R"({"protocol_version":1,"kind":"hello","payload":[1]})", std::nullopt, "struct Hello with 2 elements"},
      // A repeated key fails the hello, as it does in text.
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker","role":"brain"}})",
       std::nullopt, "duplicate field `role`"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"brain","protocol_version":1}})",
       std::nullopt, "duplicate field `protocol_version`"},
      {R"({"protocol_version":1,"kind":"hello"})", std::nullopt, "struct Hello"},
  };
  for (const Case& c : cases) {
    ScriptedReader reader(frame_bytes(c.body));
    // Every case expects Brain, so a broker hello fails on its role unless its version fails
    // first.
    const auto hello = read_hello(reader, Role::Brain);
    if (c.hello) {
      ASSERT_TRUE(hello) << c.body << ": " << hello.error().to_string();
      EXPECT_EQ(*hello, *c.hello);
      continue;
    }
    ASSERT_FALSE(hello) << c.body;
    EXPECT_EQ(hello.error().kind, IoErrorKind::InvalidData) << c.body;
    EXPECT_NE(hello.error().message.find(c.message_part), std::string::npos) << c.body << ": " << hello.error().message;
  }
}

TEST(ReadHello, PassesTheStreamsErrorsOnUnchanged) {
  // A prefix announcing 40 bytes followed by 1 byte gives UnexpectedEof. A bare oversized prefix
  // gives the same message that read_frame gives.
  ScriptedReader truncated(length_prefix(40) + "{");
  EXPECT_EQ(read_hello(truncated, Role::Brain).error().kind, IoErrorKind::UnexpectedEof);
  ScriptedReader oversized(length_prefix(kiv::daemon::MAX_FRAME_LEN + 1));
  EXPECT_EQ(read_hello(oversized, Role::Brain).error().message, "frame too large: 16777217 bytes");
}

TEST(SendHello, WritesTheExactHelloFrame) {
  RecordingWriter writer;
  ASSERT_TRUE(kiv::daemon::send_hello(writer, Role::Brain));
  EXPECT_EQ(writer.written, frame_bytes(hello_body()));
}

TEST(Transport, AHelloCrossesARealSocket) {
  const std::string endpoint = unique_endpoint("hello");
  auto listener = kiv::daemon::listen(endpoint);
  ASSERT_TRUE(listener) << listener.error().to_string();
  // A second listen on an endpoint that is still bound must fail with AddrInUse while the first
  // listener lives.
  EXPECT_EQ(kiv::daemon::listen(endpoint).error().kind, IoErrorKind::AddrInUse);

  auto client = kiv::daemon::connect_stream(endpoint);
  ASSERT_TRUE(client);
  ASSERT_TRUE(kiv::daemon::send_hello(*client, Role::Brain));
  auto server = listener->accept();
  ASSERT_TRUE(server);
  // The server decodes exactly the hello that send_hello sent.
  EXPECT_EQ(read_hello(*server, Role::Brain).value(), Hello::make(Role::Brain));

  // An endpoint nobody listens on is refused, while an empty endpoint is InvalidInput rather than
  // a connect error.
  const auto nobody = kiv::daemon::connect_stream(unique_endpoint("nobody"));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().kind, IoErrorKind::ConnectionRefused);
  EXPECT_EQ(kiv::daemon::connect_stream("").error().kind, IoErrorKind::InvalidInput);
}

}  // namespace
