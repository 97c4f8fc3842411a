// The isolation every test relies on: the device's fixed paths and IPC keys
// are private to the test process.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "test_support.h"

namespace {

TEST(Sandbox, DevicePathsArePrivateAndEmpty) {
  ASSERT_TRUE(qorn::test::in_sandbox());
  EXPECT_TRUE(qorn::test::file_exists("/var/www/images"));
  EXPECT_FALSE(qorn::test::file_exists("/qorn/CustomImage.jpg"));
  EXPECT_FALSE(qorn::test::file_exists("/var/www/images/CustomImage.jpg"));
  EXPECT_TRUE(qorn::test::write_file("/qorn/probe", "x"));
}

TEST(Sandbox, IpcNamespaceStartsEmpty) {
  // A device key that no test created yet in this namespace does not exist.
  EXPECT_EQ(-1, ::shmget(0x23021701, 0, 0));
  int id = ::shmget(0x23021701, 64, IPC_CREAT | 0666);
  ASSERT_GE(id, 0);
  EXPECT_EQ(0, ::shmctl(id, IPC_RMID, nullptr));
}

}  // namespace
