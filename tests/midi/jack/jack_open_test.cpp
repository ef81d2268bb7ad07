// What opening a JACK client does before any server answers: the quantum asked of PipeWire.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "midi/jack/jack_client.h"

namespace orva {
namespace {

// The first opening sets the request, whether or not a server is there; a value already set would
// stay (setenv without overwrite), which one process cannot show beside this.
TEST(JackOpen, AsksPipeWireForItsQuantumWhenTheUserDidNot) {
  unsetenv(kPipeWireLatencyVariable);
  setenv("JACK_DEFAULT_SERVER", "orva-t9-no-such-server", 1);
  setenv("PIPEWIRE_REMOTE", "orva-t9-no-such-server", 1);
  std::string error;
  EXPECT_EQ(CJackClient::Open("orva-t9-open-test", &error), nullptr);
  EXPECT_EQ(error, "no JACK server is running");
  const char* asked = std::getenv(kPipeWireLatencyVariable);
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(std::string(asked), "64/48000");
}

}  // namespace
}  // namespace orva
