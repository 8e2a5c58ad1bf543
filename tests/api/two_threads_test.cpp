// Two packings and two rebuilds at once in one process: each call keeps its
// state in objects of its own, so each thread gets its own pair's bytes.
#include <gtest/gtest.h>
#include <kivot/kivot.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_pairs.h"

namespace kivot {
namespace {

using testing::Bytes;
using testing::Text;

// Both threads wait here until both have come. (std::barrier waits forever
// now and then in the MinGW-w64 build of the C++ library: it has no futex.)
class Barrier {
 public:
  explicit Barrier(int count) : count_(count) {}
  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(lock_);
    const int round = round_;
    if (++arrived_ == count_) {
      arrived_ = 0;
      ++round_;
      all_.notify_all();
      return;
    }
    all_.wait(lock, [&] { return round_ != round; });
  }

 private:
  std::mutex lock_;
  std::condition_variable all_;
  const int count_;
  int arrived_ = 0;
  int round_ = 0;
};

struct ThreadPair {
  std::string oldBytes;
  std::string newBytes;
  QvfFileNames names;
  std::string expectedQvf;  // made alone, before the threads start
  std::vector<std::string> made;
  std::vector<std::string> rebuilt;
};

TEST(KivotApiThreads, TwoPairsAtOnce) {
  constexpr int kRounds = 3;
  const std::string textA = testing::Lines(200000, 31);
  const std::string textB = testing::Lines(150000, 32);
  std::vector<ThreadPair> runs(2);
  runs[0].oldBytes = textA;
  runs[0].newBytes = testing::Edited(textA, 33, 60);
  runs[0].names = {"A.NEW", "A.OLD", 0x52E74A00, 0x20};
  runs[1].oldBytes = textB;
  runs[1].newBytes = testing::Edited(textB, 34, 90) + textA.substr(0, 30000);
  runs[1].names = {"B.NEW", "B.OLD", 0x3A215C21, 0x21};
  for (ThreadPair& run : runs) {
    const QvfMadeFile made = MakeQvf(Bytes(run.oldBytes), Bytes(run.newBytes), run.names);
    ASSERT_EQ(made.status, QvfStatus::kOk);
    run.expectedQvf = Text(made.qvf);
  }
  ASSERT_NE(runs[0].expectedQvf, runs[1].expectedQvf);

  // Every round starts on both threads together.
  Barrier start(2);
  const auto work = [&](ThreadPair& run) {
    for (int round = 0; round < kRounds; ++round) {
      start.arrive_and_wait();
      const QvfMadeFile made = MakeQvf(Bytes(run.oldBytes), Bytes(run.newBytes), run.names);
      run.made.push_back(made.status == QvfStatus::kOk ? Text(made.qvf) : "failed");
      start.arrive_and_wait();
      const QvfAppliedFile applied = ApplyQvf(Bytes(run.expectedQvf), Bytes(run.oldBytes));
      run.rebuilt.push_back(applied.status == QvfStatus::kOk ? Text(applied.newBytes) : "failed");
    }
  };
  std::thread first(work, std::ref(runs[0]));
  std::thread second(work, std::ref(runs[1]));
  first.join();
  second.join();

  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("pair " + std::to_string(i));
    ASSERT_EQ(runs[i].made.size(), static_cast<size_t>(kRounds));
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_TRUE(runs[i].made[round] == runs[i].expectedQvf) << "round " << round;
      EXPECT_TRUE(runs[i].rebuilt[round] == runs[i].newBytes) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace kivot
