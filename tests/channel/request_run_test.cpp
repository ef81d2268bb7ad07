// A run of the request channel: each next request leaves from the thread that delivers the answer
// before it, at once, and only on an answer that completes the run's own wait and accepts it. The
// dispatcher runs here on the test's thread, so every send it makes is visible when Feed returns.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/updater_context.h"
#include "midi/loopback/loopback.h"
#include "tests/support/case_name.h"

namespace orva {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Three requests told apart by their last data byte.
const Bytes kRequests[] = {{0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7},
                           {0xF0, 0x52, 0x00, 0x00, 0x02, 0xF7},
                           {0xF0, 0x52, 0x00, 0x00, 0x03, 0xF7}};
const Bytes kStatus0 = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7};  // Status Reply, status 0
const Bytes kStatus5 = {0xF0, 0x52, 0x00, 0x00, 0x00, 0x05, 0xF7};  // Status Reply, status 5
const Bytes kIdentityReply = {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x74, 0x00,
                              0x05, 0x00, 0x31, 0x30, 0x30, 0x30, 0xF7};

struct Run : ::testing::Test {
  std::shared_ptr<CLoopbackMidiSystem> system = std::make_shared<CLoopbackMidiSystem>();
  std::shared_ptr<CLoopbackDevice> device = system->AddDevice("ORVA T9:in", "ORVA T9:out");
  std::mutex sentMutex;
  std::string sent;  // the numbers of the requests the device received, in order
  std::vector<std::thread::id> senders;
  CUpdaterContext ctx{system};
  RunRequest run[3];

  void SetUp() override {
    device->SetReceiver([this](const std::uint8_t* d, std::size_t n, bool) {
      std::lock_guard lock(sentMutex);
      sent += std::to_string(d[n - 2]);
      senders.push_back(std::this_thread::get_id());
    });
    ASSERT_TRUE(ctx.inPort.Open(system->InputPorts().at(0)));
    ASSERT_TRUE(ctx.outPort.Open(system->OutputPorts().at(0)));
    ctx.receiverRunning = 1;
    for (int i = 0; i < 3; ++i) run[i] = {kRequests[i].data(), kRequests[i].size()};
  }
  void Feed(const Bytes& m) {
    ASSERT_TRUE(device->SendToHost(m.data(), m.size()));
    DispatchReplies(ctx);
  }
  std::string Sent() {
    std::lock_guard lock(sentMutex);
    return sent;
  }
};

struct RunCase {
  const char* name;
  std::vector<Bytes> answers;  // fed one at a time after the run began
  const char* sent;            // the requests the device received
  std::size_t answered;        // the run's requests whose wait an answer completed
  bool stopped;                // the run sends nothing more
  int status;                  // what a wait of no time gives
};

const RunCase kRuns[] = {
    {"every answer accepts", {kStatus0, kStatus0, kStatus0}, "123", 3, true, 0},
    // Each answer sends the next request; a wait of no time for the third runs out and stops the run.
    {"two answers of three", {kStatus0, kStatus0}, "123", 2, true, CRequestChannel::kTimedOut},
    // A refusal stops the run there, and is the status the run ends with.
    {"the second refused", {kStatus0, kStatus5}, "12", 2, true, 5},
    // An answer that completes no wait of the run sends nothing: an Identity Reply is out of class,
    // and a second Status Reply to one request is surplus.
    {"an answer of another class", {kIdentityReply}, "1", 0, true, CRequestChannel::kTimedOut},
    {"a surplus answer", {kStatus0, kStatus0, kStatus0, kStatus0}, "123", 3, true, 0},
};

class Runs : public Run, public ::testing::WithParamInterface<RunCase> {};

TEST_P(Runs, SendEachNextRequestOnlyWhenItsPredecessorIsAccepted) {
  const RunCase& c = GetParam();
  const AnswerAccount before = ctx.channel.Account();
  ctx.channel.BeginRun(run, 3);
  EXPECT_EQ(Sent(), "1") << "the run's first request leaves at once";
  for (const Bytes& a : c.answers) Feed(a);
  CRequestChannel::RunState state;
  // A wait of no time: whatever the run has done is done already.
  EXPECT_EQ(ctx.channel.AwaitRun(0, &state), c.status);
  EXPECT_EQ(Sent(), c.sent);
  const CRequestChannel::RunState end = ctx.channel.EndRun();
  EXPECT_EQ(end.sent, std::string(c.sent).size());
  EXPECT_EQ(end.answered, c.answered);
  EXPECT_EQ(state.stopped, c.stopped);
  // Every request of the run is accounted for as a request sent on its own would be.
  const AnswerAccount after = ctx.channel.Account();
  EXPECT_EQ(after.requests - before.requests, end.sent);
  EXPECT_EQ(after.taken - before.taken, c.answered);
  EXPECT_EQ(ctx.Link().requests, end.sent);
  // No request went from another thread than the one that delivered the answer before it.
  for (const std::thread::id id : senders) EXPECT_EQ(id, std::this_thread::get_id());
}

INSTANTIATE_TEST_SUITE_P(Table, Runs, ::testing::ValuesIn(kRuns), test::CaseName<RunCase>);

// The thread that follows the run is woken once, when the run stops, not by every answer that sent
// the next request.
TEST_F(Run, TheWaiterIsWokenOnlyWhenTheRunStops) {
  ctx.channel.BeginRun(run, 3);
  Feed(kStatus0);
  Feed(kStatus0);
  EXPECT_EQ(Sent(), "123");
  EXPECT_FALSE(ctx.replyEvent.Wait(CClock(), 0)) << "an answer that sent the next request woke the waiter";
  Feed(kStatus0);
  EXPECT_TRUE(ctx.replyEvent.Wait(CClock(), 0));
  ctx.channel.BeginRun(run, 3);
  Feed(kStatus5);
  EXPECT_TRUE(ctx.replyEvent.Wait(CClock(), 0)) << "a refusal that stopped the run did not wake the waiter";
}

TEST_F(Run, AnAnswerThatArrivedBeforeTheRunBeganSendsNothing) {
  ASSERT_TRUE(device->SendToHost(kStatus0.data(), kStatus0.size()));
  ctx.channel.BeginRun(run, 3);  // the first request leaves after that answer had arrived
  DispatchReplies(ctx);
  EXPECT_EQ(Sent(), "1");
  EXPECT_EQ(ctx.channel.Account().late, 1u);
  Feed(kStatus0);  // its own answer still sends the next
  EXPECT_EQ(Sent(), "12");
}

TEST_F(Run, AWaitThatRanOutStopsTheRunAndItsLateAnswerSendsNothing) {
  ctx.channel.BeginRun(run, 3);
  Feed(kStatus0);
  CRequestChannel::RunState state;
  EXPECT_EQ(ctx.channel.AwaitRun(0, &state), CRequestChannel::kTimedOut);
  EXPECT_TRUE(state.stopped);
  EXPECT_EQ(ctx.channel.Account().timedOut, 1u);
  EXPECT_EQ(ctx.Link().timeouts, 1u);
  Feed(kStatus0);  // request 2's answer, after its wait ran out
  EXPECT_EQ(Sent(), "12");
  const CRequestChannel::RunState end = ctx.channel.EndRun();
  EXPECT_EQ(end.sent, 2u);
  EXPECT_EQ(end.answered, 2u);
}

TEST_F(Run, NothingOfTheRunLeavesOnceEndedOrOnceARequestWentOnItsOwn) {
  ctx.channel.BeginRun(run, 3);
  (void)ctx.channel.EndRun();
  Feed(kStatus0);
  EXPECT_EQ(Sent(), "1") << "the run sent from the caller's bytes after EndRun";
  ctx.channel.BeginRun(run, 3);
  (void)ctx.channel.Send(kRequests[2].data(), kRequests[2].size(), AnswerClass::kStatus);
  Feed(kStatus0);
  EXPECT_EQ(Sent(), "113") << "the run went on after a request of its own";
}

TEST_F(Run, NothingLeavesWhileTheWindowCloses) {
  ctx.channel.BeginRun(run, 3);
  ctx.Abort();
  CRequestChannel::RunState state;
  EXPECT_EQ(ctx.channel.AwaitRun(1000, &state), kReplyStatusClosing);
  ctx.channel.BeginRun(run, 3);
  EXPECT_EQ(ctx.channel.EndRun().sent, 0u);
}

}  // namespace
}  // namespace orva
