// Hostile input at the hub's door and in the diagnostics: a hello or request whose
// payload repeats a key, or whose frame goes on after a NUL, ends the connection
// before anything is built; a dropped digest.log line is reported in one line that
// holds nothing of its text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "kiv/daemon/session_digest.hpp"
#include "test_support.hpp"

namespace {

using namespace daemon_test;
using namespace std::string_literals;

// The valid hello payload that is placed in front of every request case.
const std::string kHelloPayload = R"({"protocol_version":1,"role":"brain"})";

// Wraps a hello payload, given as raw JSON text, in a framed envelope.
std::string hello_frame(const std::string& payload) { return frame_bytes(request_body("hello", payload)); }

TEST(HostilePayload, ARepeatedKeyOrAFrameGoingOnAfterANulEndsTheConnectionUnbuilt) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // A valid snapshot request for cc follows each bad frame, so a connection that carried on would
  // build cc.
  const std::string snapshot_of_cc = frame_bytes(request_body("digest_snapshot", R"({"id":"cc"})"));
  // The duplicate ids pair zz/.. with cc, so whichever copy a decoder kept, the build would be
  // counted.
  for (const Case& c : {
           Case{"a hello naming its role twice",
                hello_frame(R"({"protocol_version":1,"role":"broker","role":"brain"})") + snapshot_of_cc},
           Case{"a hello naming its version twice",
                hello_frame(R"({"protocol_version":0,"role":"brain","protocol_version":1})") + snapshot_of_cc},
           Case{"a snapshot naming its id twice",
                hello_frame(kHelloPayload) + frame_bytes(request_body("digest_snapshot", R"({"id":"zz/..","id":"cc"})"))},
           Case{"a re-projection naming its id twice",
                hello_frame(kHelloPayload) + frame_bytes(request_body("digest_reproject", R"({"id":"zz/..","id":"cc"})"))},
           Case{"a subscription naming its id twice",
                hello_frame(kHelloPayload) + frame_bytes(request_body("digest_subscribe", R"({"id":"zz/..","id":"cc"})"))},
           Case{"an override given twice",
                hello_frame(kHelloPayload) +
                    frame_bytes(request_body("digest_snapshot", R"({"id":"cc","over":{"window_turns":1,"window_turns":9}})"))},
           Case{"a hello frame going on after a NUL",
                frame_bytes(request_body("hello", kHelloPayload) + "\0junk"s) + snapshot_of_cc},
           Case{"a request frame going on after a NUL",
                hello_frame(kHelloPayload) + frame_bytes(request_body("digest_snapshot", R"({"id":"cc"})") + "\0junk"s)},
       }) {
    // The builder knows no id: a request that got through is refused after its build,
    // so a subscription cannot hold the test up.
    auto script = std::make_shared<BuilderScript>();
    kiv::daemon::DigestHub hub;
    ScriptedStream stream(c.bytes);
    // The callback ignores the override and builds through the script, which counts builds per id.
    const auto served = kiv::daemon::handle_connection(
        stream, hub, [&](const std::string& id, const kiv::daemon::DigestOverride&) { return script->build(id); });
    ASSERT_FALSE(served) << c.what;
    EXPECT_EQ(served.error().kind, IoErrorKind::InvalidData) << c.what << ": " << served.error().to_string();
    EXPECT_EQ(script->builds("cc"), 0) << c.what;
    EXPECT_EQ(script->builds("zz/.."), 0) << c.what;
    // Nothing is written back, not even an error reply.
    EXPECT_TRUE(stream.written().empty()) << c.what;
  }
}

TEST(HostilePayload, AWellFormedRequestOfTheSameShapeIsServed) {
  auto script = std::make_shared<BuilderScript>();
  script->set("cc", digest_of({turn("a")}));
  kiv::daemon::DigestHub hub;
  // The request repeats x, a key it does not know, and this is accepted, unlike a repeated id.
  ScriptedStream stream(hello_frame(kHelloPayload) +
                        frame_bytes(request_body("digest_snapshot", R"({"id":"cc","x":1,"x":2})")));
  const auto served = kiv::daemon::handle_connection(
      stream, hub, [&](const std::string& id, const kiv::daemon::DigestOverride&) { return script->build(id); });
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().kind, IoErrorKind::UnexpectedEof);  // the client said all it had to say
  EXPECT_EQ(script->builds("cc"), 1);
  // The only reply is a digest_result that carries cc's digest with version 1.
  EXPECT_EQ(body_of(stream.written()),
            R"({"protocol_version":1,"kind":"digest_result","payload":{"digest":{"turns":[{"input":"a","entries":[]}]},"version":1}})");
}

// Standard error caught in a pipe for as long as it lives.
class StderrPipe {
 public:
  // saved_ keeps a close-on-exec copy of the real stderr so that text can put it back; the pipe's
  // write end then takes over descriptor 2.
  StderrPipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    ::dup2(fds_[1], STDERR_FILENO);
  }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;
  // The destructor calls text, so stderr is restored even when an assertion ends the test early.
  ~StderrPipe() { (void)text(); }

  // Standard error as it was again, and what was written meanwhile.
  std::string text() {
    // Once stderr is restored, saved_ is -1, so later calls return the text already kept.
    if (saved_ < 0) return text_;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    ::close(fds_[1]);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text_.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds_[0]);
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

TEST(DigestSkip, ALineOfForgedOrSecretTextIsReportedInOneLineWithoutIt) {
  // The forged role holds an escaped line feed and a fake report line. Only the parse error may
  // reach stderr, never the line's own text.
  const std::string forged = R"({"role":"x\nDIGEST_SKIP:forged dropped=99 first_line=1 reason=forged"})";
  const std::string secret = R"("SECRET-TEXT-OF-THE-LINE")";
  const std::string record = R"({"role":"agent","text":"kept"})";
  // The message names no variant, and column 69 is the end of the role string: 8 bytes of {"role":
  // followed by 61 bytes of quoted text.
  const std::string unknown_role =
      "not a valid contract record: unknown variant, expected one of `input`, `agent`, `tool` at line 1 column 69";
  // Column 25 is the closing quote of the 25-byte secret string.
  const std::string bare_string = "not a valid contract record: invalid type: string, expected struct DigestRecord at line 1 column 25";
  struct Case {
    std::string log;
    std::string report;
  };
  // In both cases two of the three lines are dropped. first_line is the number of the first
  // dropped line and reason is that line's error, so the order of the lines decides which message
  // is reported.
  for (const Case& c : {
           Case{forged + "\n" + secret + "\n" + record + "\n", "DIGEST_SKIP:cc dropped=2 first_line=1 reason=" + unknown_role + "\n"},
           Case{record + "\n" + secret + "\n" + forged + "\n", "DIGEST_SKIP:cc dropped=2 first_line=2 reason=" + bare_string + "\n"},
       }) {
    StderrPipe captured;
    const auto records = kiv::daemon::load_log_records("cc", c.log);
    const std::string report = captured.text();
    EXPECT_EQ(records.size(), 1u);
    EXPECT_EQ(report, c.report);
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
    EXPECT_EQ(report.find("forged"), std::string::npos) << report;
    EXPECT_EQ(report.find("SECRET"), std::string::npos) << report;
  }
}

}  // namespace
