// Which lock each accessor takes: while the test holds one record lock, an
// accessor guarded by it must wait, and one guarded by another lock or none
// must get through.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <qorn/shm_store.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "store_test_util.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using qorn::test::raw;
using qorn::test::Rec;
using qorn::test::start_store;

enum Locks : unsigned { kNone = 0, kLastMemory = 1, kTmp = 2, kStatus = 4 };
constexpr std::size_t kSlot[] = {96, 144, 192};

struct Case {
  const char* name;
  unsigned locks;  // every lock the accessor takes
  std::function<void()> call;
};

// Whether call(), run by another process while this process holds the lock
// at slot, is held off by it. The child says when it is about to call; from
// then on it makes no blocking call but the lock, so a child seen asleep is
// waiting for the lock, and one that ends got through. Either way it must
// complete once the lock is given back.
bool held_off(std::size_t slot, const std::function<void()>& call) {
  auto* m = reinterpret_cast<pthread_mutex_t*>(raw(Rec::status) + slot);
  EXPECT_EQ(pthread_mutex_lock(m), 0);
  int started[2];
  EXPECT_EQ(pipe(started), 0);
  pid_t pid = fork();
  if (pid == 0) {
    (void)!write(started[1], "s", 1);
    call();
    _exit(0);
  }
  close(started[1]);
  pollfd p{started[0], POLLIN, 0};
  const bool began = poll(&p, 1, 5000) == 1;
  close(started[0]);
  EXPECT_TRUE(began) << "child never started";
  bool finished = false, asleep = false;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5000ms;
  while (began && !finished && !asleep && std::chrono::steady_clock::now() < deadline) {
    finished = waitpid(pid, &status, WNOHANG) == pid;
    asleep = !finished && qorn::test::task_state(pid) == 'S';
    if (!finished && !asleep) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(finished || asleep) << "child neither ended nor blocked";
  pthread_mutex_unlock(m);
  if (!finished) status = qorn::test::wait_bounded(pid, 5000ms);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "accessor did not complete";
  return asleep;
}

TEST(StoreLocks, EachAccessorTakesItsFieldsLock) {
  QORN_REQUIRE_FORK();
  start_store();
  uint16_t a, b, c, d;
  char text[32];
  unsigned char status[320];
  std::vector<unsigned char> image(6742);
  const Case cases[] = {
      {"get_update_state", kStatus, [] { (void)qorn_shm_get_update_state(); }},
      {"set_update_request", kStatus, [] { qorn_shm_set_update_request(); }},
      {"set_group_a", kStatus, [] { qorn_shm_set_group_a(1, 2, 3, 4.0); }},
      {"get_system_status", kStatus, [&] { qorn_shm_get_system_status(status); }},
      {"set_status_halfword", kStatus, [] { qorn_shm_set_status_halfword(1); }},
      {"get_opt_1296", kStatus, [] { (void)qorn_shm_get_opt_1296(); }},
      {"set_opt_1299", kStatus, [] { qorn_shm_set_opt_1299(1); }},
      {"get_stored_pointer", kLastMemory, [] { (void)qorn_shm_get_stored_pointer(); }},
      {"set_defaults_selector", kLastMemory, [] { qorn_shm_set_defaults_selector(1); }},
      {"set_picture_type", kLastMemory, [] { qorn_shm_set_picture_type(2); }},
      {"get_model_name", kLastMemory, [&] { qorn_shm_get_model_name(text); }},
      {"get_timing_values", kLastMemory, [&] { qorn_shm_get_timing_values(&a, &b, &c, &d); }},
      {"set_last_memory", kLastMemory, [&] { qorn_shm_set_last_memory(image.data()); }},
      {"get_opt_6728_local", kLastMemory, [] { (void)qorn_shm_get_opt_6728_local(); }},
      {"get_stream_profile_format", kLastMemory, [&] { qorn_shm_get_stream_profile_format(&a, &b, &c); }},
      {"default_last_memory", kLastMemory, [] { qorn_shm_default_last_memory(); }},
      {"default_network", kLastMemory, [] { qorn_shm_default_network(); }},
      {"get_tmp_output_timing", kTmp, [] { (void)qorn_shm_get_tmp_output_timing(); }},
      {"get_tmp_timing_values", kTmp, [&] { qorn_shm_get_tmp_timing_values(&a, &b, &c, &d); }},
      {"default_tmp_new_setting", kTmp, [] { qorn_shm_default_tmp_new_setting(); }},
      {"set_tmp_output_timing(9)", kTmp, [] { qorn_shm_set_tmp_output_timing(9); }},
      {"set_tmp_output_timing(0)", kTmp | kLastMemory, [] { qorn_shm_set_tmp_output_timing(0); }},
      {"set_opt_1314", kNone, [] { qorn_shm_set_opt_1314(1); }},
      {"get_opt_6726", kNone, [] { (void)qorn_shm_get_opt_6726(); }},
      {"set_debug_log_index", kNone, [] { qorn_shm_set_debug_log_index(1); }},
      {"get_status_word4", kNone, [] { (void)qorn_shm_get_status_word4(); }},
      {"get_tmp_address_byte", kNone, [] { (void)qorn_shm_get_tmp_address_byte(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned i = 0; i < 3; ++i) {
      const bool guarded = (c.locks & (1u << i)) != 0;
      EXPECT_EQ(held_off(kSlot[i], c.call), guarded) << "lock slot " << kSlot[i];
    }
  }
}

}  // namespace
