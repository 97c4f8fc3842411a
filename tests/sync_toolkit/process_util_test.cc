// The shell-command runner with a retry budget.
#include <gtest/gtest.h>
#include <qorn/sync_toolkit.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each attempt appends one line to this file (the sandbox's own /qorn).
constexpr const char* kRuns = "/qorn/runs";

long attempts() {
  const std::string s = qorn::test::read_file(kRuns);
  return std::count(s.begin(), s.end(), '\n');
}

TEST(SystemRetry, RepeatsUntilSuccessOrBudget) {
  QORN_REQUIRE_FORK();
  const struct Case {
    const char* what;
    const char* command;
    uint32_t budget_ms;
    int want;
    long min_runs, max_runs;
    std::chrono::milliseconds min_time;
  } cases[] = {
      {"succeeds at once", "echo x >> /qorn/runs", 500, 0, 1, 1, 100ms},
      {"succeeds on the third run", "echo x >> /qorn/runs; [ $(wc -l < /qorn/runs) -ge 3 ]", 5000, 0, 3, 3,
       100ms},
      // The budget is counted in whole milliseconds of the tick count, so
      // it can end up to 1 ms before the real elapsed time reaches it; then
      // the 100 ms pause follows.
      {"fails for ever", "echo x >> /qorn/runs; exit 1", 500, -1, 2, 1'000'000, 599ms},
      {"killed by a signal", "echo x >> /qorn/runs; kill -KILL $$", 300, -1, 2, 1'000'000, 399ms},
      {"budget 0: one run", "echo x >> /qorn/runs; exit 3", 0, -1, 1, 1, 100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(kRuns);
    const auto t0 = Clock::now();
    EXPECT_EQ(c.want, qorn_system_retry(c.command, c.budget_ms));
    EXPECT_GE(Clock::now() - t0, c.min_time);
    EXPECT_GE(attempts(), c.min_runs);
    EXPECT_LE(attempts(), c.max_runs);
  }
}

}  // namespace
