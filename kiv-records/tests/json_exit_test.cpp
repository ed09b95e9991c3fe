#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "kiv/records/json.hpp"

namespace {

using kiv::records::JsonTape;

// Reads a text on a tape of its own, whose parser is made now; the process ends with
// 0 when it read as it should.
void read_while_the_process_ends() {
  JsonTape tape;
  tape.parse(R"({"role":"agent","n":[1,2]})", JsonTape::Offsets::Skipped);
  // r { "role" "agent" "n" [ l 1 l 2 ] } r
  std::_Exit(!tape.syntax_error() && tape.size() == 13 ? 0 : 3);
}

// Detached threads (the hub's connections) may still read JSON while the end of the
// process destroys objects of static storage, simdjson's own among them. The handler
// registered first runs last, after those objects are gone; a text read then must
// still read (the slow way), not call into a destroyed object.
TEST(JsonTextAtTheEnd, ATextReadWhileTheProcessEndsStillReads) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (std::atexit(read_while_the_process_ends) != 0) std::_Exit(4);
    (void)kiv::records::read_json_text<kiv::records::Json>(R"({"a":[1,"b"]})");
    std::exit(5);  // the handler ends the process before this status is used
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
