// One request through the transport-free handler: what the loop does
// around storing (publication before the reply, refusals that store nothing).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "test_support.h"
#include "upload_fixtures.h"
#include "upload_request.h"

namespace qorn::test {
namespace {

using qorn::upload::serve_request;

// Records what the handler did, in order.
struct Recorder final : upload::RequestIo, upload::Publisher {
  std::string body;
  bool has_length = true;
  bool is_ready = true;
  const char* origin = nullptr;  // HTTP_ORIGIN
  const char* host = nullptr;    // HTTP_HOST
  std::vector<std::string> events;

  const char* param(const char* name) override {
    if (std::strcmp(name, "REQUEST_URI") == 0) return "/cgi/loadpicture.cgi";
    if (std::strcmp(name, "HTTP_ORIGIN") == 0) return origin;
    if (std::strcmp(name, "HTTP_HOST") == 0) return host;
    length_text = std::to_string(body.size());
    return std::strcmp(name, "CONTENT_LENGTH") == 0 && has_length ? length_text.c_str() : nullptr;
  }
  std::size_t read_body(unsigned char* buffer, std::size_t size) override {
    events.push_back("read " + std::to_string(size));
    std::memcpy(buffer, body.data(), std::min(size, body.size()));
    return std::min(size, body.size());
  }
  void write_text(const char* text) override { events.push_back(text); }
  bool ready() override { return is_ready; }
  void publish(int type) override { events.push_back("publish " + std::to_string(type)); }

 private:
  std::string length_text;
};

class ServeRequest : public FreshDevice {};

TEST_F(ServeRequest, PublishesBeforeTheSuccessReply) {
  Recorder r;
  r.body = multipart("image/jpeg", tiny_jpeg(1920, 1080));
  EXPECT_TRUE(serve_request(r, r));
  const std::vector<std::string> expected = {"read " + std::to_string(r.body.size()), "publish 2",
                                             upload::kSuccessStatus, upload::kContentType,
                                             upload::kSuccessBody};
  EXPECT_EQ(expected, r.events);
}

TEST_F(ServeRequest, RefusedWithoutPublicationStoresNothing) {
  Recorder r;
  r.body = multipart("image/bmp", tiny_bmp(1920, 1080));
  r.is_ready = false;
  EXPECT_FALSE(serve_request(r, r));
  const std::vector<std::string> expected = {upload::kFailureStatus, upload::kContentType,
                                             upload::kFailureBody};
  EXPECT_EQ(expected, r.events);
  EXPECT_TRUE(image_dir_entries().empty());
}

struct OriginCase {
  const char* origin;
  const char* host;
  bool allowed;
};

const OriginCase kOriginCases[] = {
    {nullptr, "127.0.0.1:8080", true},
    {nullptr, nullptr, true},
    {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
    {"http://Device.Local", "device.local", true},
    {"http://device.local", "device.local:80", true},
    {"https://device.local:443", "device.local", true},
    {"http://[::1]:8080", "[::1]:8080", true},
    // Another site: port, host or scheme differ.
    {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
    {"http://127.0.0.1", "127.0.0.1:8080", false},
    {"http://evil.example", "127.0.0.1", false},
    {"http://127.0.0.2:8080", "127.0.0.1:8080", false},
    {"https://device.local", "device.local:80", false},
    {"http://[::2]:8080", "[::1]:8080", false},
    {"http://device.local.evil.example", "device.local", false},
    // Pages without an origin of their own, and malformed values.
    {"null", "127.0.0.1:8080", false},
    {"", "127.0.0.1:8080", false},
    {"127.0.0.1:8080", "127.0.0.1:8080", false},
    {"file://127.0.0.1:8080", "127.0.0.1:8080", false},
    {"http://127.0.0.1:8080/", "127.0.0.1:8080", false},
    {"http://evil.example@127.0.0.1:8080", "127.0.0.1:8080", false},
    {"http://127.0.0.1:", "127.0.0.1", false},
    {"http://127.0.0.1:8080x", "127.0.0.1:8080", false},
    {"http://[::1:8080", "[::1:8080", false},
    // An origin with nothing to compare it with.
    {"http://127.0.0.1:8080", nullptr, false},
    {"http://127.0.0.1:8080", "", false},
    {"http://127.0.0.1:8080", "127.0.0.1:8080 ", false},
};

TEST_F(ServeRequest, OriginDecidesCrossSiteUploads) {
  // Every Host above is one of the device's own names, "device" among them.
  MachineName machine("device");
  ASSERT_TRUE(machine.set()) << "cannot name the machine in a namespace of its own";
  for (const OriginCase& c : kOriginCases) {
    SCOPED_TRACE(std::string("Origin ") + (c.origin ? "\"" + std::string(c.origin) + "\"" : "(none)") +
                 ", Host " + (c.host ? "\"" + std::string(c.host) + "\"" : "(none)"));
    EXPECT_EQ(c.allowed, upload::origin_allowed(c.origin, c.host));

    Recorder r;
    r.body = multipart("image/jpeg", tiny_jpeg(1920, 1080));
    r.origin = c.origin;
    r.host = c.host;
    EXPECT_EQ(c.allowed, serve_request(r, r));
    // A refused request reads nothing, stores nothing, publishes nothing.
    const std::vector<std::string> refused = {upload::kFailureStatus, upload::kContentType,
                                              upload::kFailureBody};
    if (c.allowed) {
      EXPECT_EQ("publish 2", r.events.at(1));
      EXPECT_EQ(std::vector<std::string>{"CustomImage.jpg"}, image_dir_entries());
    } else {
      EXPECT_EQ(refused, r.events);
      EXPECT_TRUE(image_dir_entries().empty());
    }
    ::unlink("/var/www/images/CustomImage.jpg");
  }
}

// A page of another site that makes its own name resolve to the device's
// address posts with Origin and Host both naming that site: the Origin rule
// lets it through, the Host rule does not. The device is reached only by an
// address, "localhost", its host name or that name under ".local".
TEST_F(ServeRequest, HostMustBeOneOfTheDevicesNames) {
  MachineName machine("device");
  ASSERT_TRUE(machine.set()) << "cannot name the machine in a namespace of its own";
  const struct {
    const char* host;
    bool allowed;
  } rows[] = {
      {nullptr, true},
      {"127.0.0.1", true},
      {"127.0.0.1:18080", true},
      {"192.168.1.20:80", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[fe80::1:2]", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"localhost", true},
      {"LocalHost:8080", true},
      {"device", true},
      {"DEVICE:80", true},
      {"device.local", true},
      {"Device.Local:18080", true},
      // The rebinding example, and names that only contain or resemble one
      // of the device's.
      {"evil.example:18080", false},
      {"device.evil.example", false},
      {"evil.device.local", false},
      {"device.local.evil.example", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"device.lan", false},
      {"devices.local", false},
      {"device.", false},
      {"devic", false},
      // Not an address literal as written: browsers send the dotted form.
      {"2130706433", false},
      {"0x7f.0.0.1", false},
      {"127.1", false},
      {"::1", false},
      {"[::1", false},
      {"[device]", false},
      {"", false},
      {"device:", false},
      {"device:80x", false},
      {"127.0.0.1 ", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("Host ") + (row.host ? "\"" + std::string(row.host) + "\"" : "(none)"));
    EXPECT_EQ(row.allowed, upload::host_allowed(row.host));
    // Refused before the body is read, with the reply a refused Origin gets;
    // an Origin naming the same site does not help.
    for (const bool with_origin : {false, true}) {
      if (with_origin && !row.host) continue;
      Recorder r;
      r.body = multipart("image/jpeg", tiny_jpeg(1920, 1080));
      r.host = row.host;
      const std::string origin = "http://" + std::string(row.host ? row.host : "");
      r.origin = with_origin ? origin.c_str() : nullptr;
      EXPECT_EQ(row.allowed, serve_request(r, r));
      if (!row.allowed) {
        const std::vector<std::string> refused = {upload::kFailureStatus, upload::kContentType,
                                                  upload::kFailureBody};
        EXPECT_EQ(refused, r.events);
        EXPECT_TRUE(image_dir_entries().empty());
      }
      ::unlink("/var/www/images/CustomImage.jpg");
    }
  }
}

std::size_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Without memory for the body buffer the request is refused and the
// responder carries on with the next one. The buffer, once allocated, is
// kept for the life of the process, so the check runs in a fresh copy of
// this program that runs only this test.
TEST_F(ServeRequest, NoBodyBufferGivesFailureReply) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve address space beyond any small limit";
#endif
  if (under_emulator()) GTEST_SKIP() << "the emulator's own mappings count against the address-space limit";
  constexpr const char* kFresh = "QORN_UPLOAD_TEST_FRESH_PROCESS";
  if (std::getenv(kFresh) == nullptr) {
    const std::string self = bin_path("picture_upload_test");
    const auto run = run_child([&] {
      ::setenv(kFresh, "1", 1);
      ::execl(self.c_str(), self.c_str(), "--gtest_filter=ServeRequest.NoBodyBufferGivesFailureReply",
              static_cast<char*>(nullptr));
      return 102;
    });
    EXPECT_EQ(0, run.status) << "the check failed in a fresh process:\n" << run.out << run.err;
    return;
  }
  const int status = run_child([] {
                       Recorder r;
                       r.body = multipart("image/bmp", tiny_bmp(1920, 1080));
                       // Room for small allocations, not for the 10 MiB buffer.
                       const rlim_t limit = mapped_bytes() + 4 * 1024 * 1024;
                       rlimit rl{limit, RLIM_INFINITY};
                       if (::setrlimit(RLIMIT_AS, &rl) != 0) return 2;
                       if (serve_request(r, r)) return 3;
                       const std::vector<std::string> refused = {upload::kFailureStatus, upload::kContentType,
                                                                 upload::kFailureBody};
                       if (r.events != refused) return 4;
                       rl.rlim_cur = RLIM_INFINITY;
                       if (::setrlimit(RLIMIT_AS, &rl) != 0) return 2;
                       r.events.clear();
                       return serve_request(r, r) && r.events.size() == 5 ? 0 : 5;
                     }).status;
  EXPECT_EQ(0, status);
}

}  // namespace
}  // namespace qorn::test
