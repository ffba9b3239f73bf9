/*
 * Checks that FakeLink records each call it receives, grouped by kind and in call order, and hands
 * the records back through reader methods. One test drives every send method once and reads each
 * record back. One shows that a SendText made to fail is counted in SendTextCalls but left out of
 * Texts. One has four threads write while the main thread polls Texts.
 */
#include "fakes/fake_link.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace fakes {
namespace {

// A record whose bytes change after it is sent: the link must keep what it
// was given at the time of the call.
class CountingRecord final : public common::IRawRecord {
 public:
  explicit CountingRecord(std::uint8_t first) : next_(first) {}
  // Returns the current byte and then bumps it, so a second call would give 0x2B; the expected
  // {0x2A} below pins the bytes taken when the record was sent.
  common::ByteBuffer ToBytes() override { return {next_++}; }

 private:
  std::uint8_t next_;
};

TEST(FakeLink, RecordsEveryKindOfCallInOrder) {
  FakeLink link;
  EXPECT_TRUE(link.SendText(common::TextRecordTypeSql, 7, "select 1"));
  link.SendRawRecord(std::make_unique<CountingRecord>(0x2A));
  // A null record shows up as an empty byte buffer, the second entry of RawRecords.
  link.SendRawRecord(nullptr);
  // The second field of the brace list is the CmdKey checked as 3 below, and 4 is the response
  // count.
  link.QueueMustGetResponse({11, 3, 2, 5}, 4);
  link.DecrementMustGetResponse(11);
  link.RemoveMustGetResponse(11);
  link.SendSlaveResponse(11, common::CommandResultSuccessWithInfo, nullptr, true);
  link.SendWarning(1, 2, 3);
  common::ZorivPointData point;
  point.Id = 99;
  link.SendZorivPoint(point);
  common::ProfileData profile;
  profile.Txid = 5;
  link.SendProfile(profile);

  ASSERT_EQ(link.Texts().size(), 1u);
  EXPECT_EQ(link.Texts()[0].text, "select 1");
  EXPECT_EQ(link.Texts()[0].hash, 7);
  EXPECT_EQ(link.RawRecords(), (std::vector<common::ByteBuffer>{{0x2A}, {}}));
  auto calls = link.MustGetResponseCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, FakeLink::MustGetResponseCall::kQueue);
  EXPECT_EQ(calls[0].request.CmdKey, 3);
  EXPECT_EQ(calls[0].responseCount, 4);
  EXPECT_EQ(calls[1].kind, FakeLink::MustGetResponseCall::kDecrement);
  EXPECT_EQ(calls[2].kind, FakeLink::MustGetResponseCall::kRemove);
  ASSERT_EQ(link.SlaveResponses().size(), 1u);
  EXPECT_EQ(link.SlaveResponses()[0].param, nullptr);
  EXPECT_TRUE(link.SlaveResponses()[0].traceLog);
  EXPECT_EQ(link.Warnings().size(), 1u);
  EXPECT_EQ(link.ZorivPoints().at(0).Id, 99);
  EXPECT_EQ(link.Profiles().at(0).Txid, 5);
  EXPECT_EQ(link.GetMaster(), nullptr);
}

TEST(FakeLink, FailedSendTextIsCountedButNotRecorded) {
  FakeLink link;
  link.FailSendText(true);
  EXPECT_FALSE(link.SendText(common::TextRecordTypeSql, 1, "a"));
  link.FailSendText(false);
  EXPECT_TRUE(link.SendText(common::TextRecordTypeSql, 2, "b"));
  EXPECT_EQ(link.SendTextCalls(), 2u);
  ASSERT_EQ(link.Texts().size(), 1u);
  EXPECT_EQ(link.Texts()[0].text, "b");
}

TEST(FakeLink, ManyThreadsSendWhileATestReads) {
  FakeLink link;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&link, t] {
      for (int i = 0; i < kEach; ++i) {
        // The hash t * kEach + i gives every call across all threads a distinct value from 0 to
        // 1999.
        link.SendText(common::TextRecordTypeSql, t * kEach + i, "x");
        link.SendWarning(t, i, 0);
      }
    });
  }
  // Reads run while the writers write.
  std::size_t last = 0;
  // Polls while the writers append: the size seen must never drop from one poll to the next.
  for (int i = 0; i < 200; ++i) {
    std::size_t now = link.Texts().size();
    EXPECT_GE(now, last);
    last = now;
  }
  for (auto& th : threads) th.join();
  // 4 threads times 500 calls gives 2000 texts and 2000 warnings, so no concurrent append was
  // lost.
  EXPECT_EQ(link.Texts().size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(link.Warnings().size(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace fakes
