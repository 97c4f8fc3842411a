// What the IPC fault exploration found, held in place without its tracer:
// a responder whose start-up could not attach a record takes it up once it
// can, instead of refusing every upload until it is restarted.
#include <gtest/gtest.h>
#include <qorn/shm_store.h>
#include <sys/shm.h>

#include <optional>
#include <string>

#include "fcgi_client.h"
#include "test_support.h"
#include "upload_fixtures.h"

namespace qorn::test {
namespace {

const std::string kSuccess =
    "STATUS: 200\r\nContent-Type: text/plain; charset=UTF-8\n\n{\"STATUS\":\"OK\",\n";
const std::string kFailure =
    "STATUS: 400\r\nContent-Type: text/plain; charset=UTF-8\n\n{\"STATUS\":\"301\",\n";

FcgiParams upload_params(std::size_t length) {
  return {{"REQUEST_URI", "/cgi/loadpicture.cgi"},
          {"REQUEST_METHOD", "POST"},
          {"CONTENT_LENGTH", std::to_string(length)},
          {"CONTENT_TYPE", "multipart/form-data; boundary=----WebKitFormBoundaryq7Xa2b"}};
}

// The picture-type byte of the last-memory record, read from outside.
int picture_type() {
  const int id = ::shmget(QORN_SHM_KEY_LAST_MEMORY, 0, 0);
  if (id < 0) return -1;
  void* at = ::shmat(id, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void*>(-1)) return -1;
  const int type = static_cast<const unsigned char*>(at)[offsetof(LastMemory, picture_type)];
  ::shmdt(at);
  return type;
}

class ResponderStartUp : public FreshDevice {};

// One record of three could not be attached at start (its key taken by a
// segment too small for it); the other two were. Once the key is free,
// the next upload attaches the missing record and is published.
TEST_F(ResponderStartUp, RecordMissingSinceStartIsAttachedOnceItCanBe) {
  QORN_REQUIRE_BUILT_PROGRAMS();
  for (std::uint32_t missing : {QORN_SHM_KEY_LAST_MEMORY, QORN_SHM_KEY_SYSTEM_STATUS}) {
    SCOPED_TRACE(missing);
    ASSERT_TRUE(remove_all_ipc());
    const int blocker = ::shmget(static_cast<key_t>(missing), 16, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(blocker, 0);
    FcgiApp app(bin_path("loadpicture"), "/var/www/stderr");
    ASSERT_TRUE(app.running());
    const std::string body = multipart("image/jpeg", tiny_jpeg(1920, 1080));
    EXPECT_EQ(kFailure, fcgi_request(app.socket_path(), upload_params(body.size()), body));
    ASSERT_EQ(0, ::shmctl(blocker, IPC_RMID, nullptr));
    EXPECT_EQ(kSuccess, fcgi_request(app.socket_path(), upload_params(body.size()), body));
    EXPECT_EQ(2, picture_type());
    EXPECT_EQ(tiny_jpeg(1920, 1080), read_file("/qorn/CustomImage.jpg"));
  }
}

}  // namespace
}  // namespace qorn::test
