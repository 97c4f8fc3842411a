// Hostile and broken uploads through the real web server and responder,
// then a run of valid uploads watching the responder's memory and
// descriptors. Loopback only; every wait bounded.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "device_stack.h"
#include "test_support.h"
#include "upload_fixtures.h"
#include "upload_request.h"

namespace qorn::test {
namespace {

constexpr std::size_t kLimit = upload::kBodyBufferSize;

UniqueFd connect_to(int port) {
  UniqueFd s = DeviceStack::connect_to(port);
  if (!s) return s;
  timeval tv{20, 0};  // no reply may take longer
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return s;
}

bool send_all(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

struct Reply {
  int status = -1;  // -1: the connection was dropped without a reply
  std::string body;
};

Reply read_reply(int fd) {
  std::string all;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  Reply r;
  if (all.rfind("HTTP/1.", 0) == 0 && all.size() > 12) r.status = std::atoi(all.c_str() + 9);
  const std::size_t head_end = all.find("\r\n\r\n");
  if (head_end != std::string::npos) r.body = all.substr(head_end + 4);
  return r;
}

std::string post_head(const std::string& path, const std::string& content_type, const std::string& length) {
  std::string h = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!content_type.empty()) h += "Content-Type: " + content_type + "\r\n";
  if (!length.empty()) h += "Content-Length: " + length + "\r\n";
  return h + "\r\n";
}

constexpr const char* kPath = upload::kUploadPath;
constexpr char kMultipart[] = "multipart/form-data; boundary=----WebKitFormBoundaryq7Xa2b";

// Files a refused upload must leave exactly as they were.
std::map<std::string, std::string> picture_files() {
  std::map<std::string, std::string> out;
  for (const std::string dir : {"/var/www/images", "/qorn"}) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out[dir + "/" + name] = read_file(dir + "/" + name);
    }
    ::closedir(d);
  }
  return out;
}

// The device as its sandbox runs it: store set up, custom picture enabled,
// the picture service stand-in answering, lighttpd starting the responder.
class Device : public ::testing::Test {
 protected:
  void SetUp() override {
    QORN_REQUIRE_BUILT_PROGRAMS();
    DeviceStack::Options options;
    options.service = {"picture_service", "--record", kRecord};
    const std::string failed = stack_.start(options);
    ASSERT_EQ("", failed);
    port_ = stack_.port();
  }

  void TearDown() override { stack_.stop(); }

  Reply request(const std::string& head, const std::string& body) {
    UniqueFd s = connect_to(port_);
    if (!s) return {};
    send_all(s.get(), head + body);  // the server may refuse before the end
    ::shutdown(s.get(), SHUT_WR);
    return read_reply(s.get());
  }

  Reply post(const std::string& body, const std::string& content_type = kMultipart) {
    return request(post_head(kPath, content_type, std::to_string(body.size())), body);
  }

  // The responder's pid: the one loadpicture in this sandbox's PID namespace.
  pid_t responder() { return DeviceStack::find_process("loadpicture"); }

  static constexpr char kRecord[] = "/var/www/requests";
  DeviceStack stack_;
  int port_ = -1;
};

const std::string kOk = "{\"STATUS\":\"OK\",";
const std::string kRefused = "{\"STATUS\":\"301\",";

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string bmp_with(std::int32_t width, std::int32_t height, std::uint32_t file_size) {
  std::string b = tiny_bmp(width, height);
  b.replace(2, 4, le32(file_size));
  return b;
}

// Who answers a malformed upload, and with which status: the responder's
// failure reply, or the web server's own error page when the request never
// reaches the responder.
struct Expect {
  bool by_responder;
  int status;
};
constexpr Expect kResponderRefuses{true, 400};
constexpr Expect kServerBadRequest{false, 400};
constexpr Expect kServerLengthRequired{false, 411};
// The web server serves the upload path itself and nothing below it.
constexpr Expect kServerForbidden{false, 403};

TEST_F(Device, MalformedUploadsAreRefusedAndTouchNothing) {
  // A picture in place first, so that a refused upload has files to spoil.
  const std::string jpeg = tiny_jpeg(1920, 1080);
  ASSERT_EQ(200, post(multipart("image/jpeg", jpeg)).status);
  ASSERT_EQ(200, post(multipart("image/bmp", tiny_bmp(1920, 1080))).status);
  const auto before = picture_files();
  ASSERT_EQ(4u, before.size());

  std::string garbage(4096, '\0');
  std::mt19937 rng(7);
  for (char& c : garbage) c = static_cast<char>(rng());
  const std::string sof_at_end = "\xFF\xD8\xFF\xC0";
  std::string limit_body = multipart("image/jpeg", tiny_jpeg(1920, 1200));
  std::string over_body = limit_body;
  limit_body.resize(kLimit, '-');
  over_body.resize(kLimit + 1, '-');

  struct Row {
    const char* name;
    std::string head;
    std::string body;
    Expect expect;
  } rows[] = {
      {"empty body", post_head(kPath, kMultipart, "0"), "", kResponderRefuses},
      {"not multipart", post_head(kPath, "text/plain", "11"), "hello world", kResponderRefuses},
      {"garbage", post_head(kPath, kMultipart, "4096"), garbage, kResponderRefuses},
      {"no content type line", "", "------b\r\n\r\n" + jpeg + "\r\n------b--\r\n", kResponderRefuses},
      {"text part", "", multipart("text/plain", jpeg), kResponderRefuses},
      {"png part", "", multipart("image/png", jpeg), kResponderRefuses},
      {"type cut short", "", multipart("image/jpe", jpeg), kResponderRefuses},
      {"type and nothing behind", "", "Content-Type: image/jpeg", kResponderRefuses},
      {"jpeg start only", "", multipart("image/jpeg", "\xFF\xD8"), kResponderRefuses},
      {"FF C0 at the very end", "", "Content-Type: image/jpeg\r\n\r\n" + sof_at_end, kResponderRefuses},
      {"frame header cut", "", multipart("image/jpeg", tiny_jpeg(1920, 1080).substr(0, 27)),
       kResponderRefuses},
      {"jpeg 1920x1200", "", multipart("image/jpeg", tiny_jpeg(1920, 1200)), kResponderRefuses},
      {"jpeg 1080x1920", "", multipart("image/jpeg", tiny_jpeg(1080, 1920)), kResponderRefuses},
      {"jpeg 0x0", "", multipart("image/jpeg", tiny_jpeg(0, 0)), kResponderRefuses},
      {"jpeg 65535x65535", "", multipart("image/jpeg", tiny_jpeg(65535, 65535)), kResponderRefuses},
      {"bmp huge width", "", multipart("image/bmp", bmp_with(0x7FFFFFFF, 1080, 26)), kResponderRefuses},
      {"bmp negative width", "", multipart("image/bmp", bmp_with(-1920, 1080, 26)), kResponderRefuses},
      {"bmp huge size field", "", multipart("image/bmp", bmp_with(1920, 1080, 0xFFFFFFFFu)),
       kResponderRefuses},
      {"bmp negative size field", "", multipart("image/bmp", bmp_with(1920, 1080, 0x80000000u)),
       kResponderRefuses},
      {"bmp size beyond body", "", multipart("image/bmp", bmp_with(1920, 1080, 1u << 20)), kResponderRefuses},
      {"bmp magic only", "", multipart("image/bmp", "BM"), kResponderRefuses},
      {"bmp 1920x1079", "", multipart("image/bmp", tiny_bmp(1920, 1079)), kResponderRefuses},
      {"zero bytes before the part", "", std::string(64, '\0') + multipart("image/jpeg", jpeg),
       kResponderRefuses},
      {"limit-sized body, wrong picture", "", limit_body, kResponderRefuses},
      {"one byte over the limit", "", over_body, kResponderRefuses},
      {"query string on the path", post_head("/cgi/loadpicture.cgi?x=1", kMultipart, "10"), "0123456789",
       kResponderRefuses},
      {"path with a tail", post_head("/cgi/loadpicture.cgi/x", kMultipart, "10"), "0123456789",
       kServerForbidden},
      {"negative length", post_head(kPath, kMultipart, "-5"), "", kServerBadRequest},
      {"garbage length", post_head(kPath, kMultipart, "12abc"), "0123456789ab", kServerBadRequest},
      {"no length", post_head(kPath, kMultipart, ""), "", kServerLengthRequired},
      {"GET", "GET /cgi/loadpicture.cgi HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "",
       kResponderRefuses},
      {"chunked garbage",
       "POST /cgi/loadpicture.cgi HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       "zz\r\nnot a chunk\r\n0\r\n\r\n", kServerBadRequest},
      {"many type texts, no picture", "",
       std::string(1000, 'x') +
           [] {
             std::string s;
             for (int i = 0; i < 500; ++i) s += "image/jpeg image/bmp ";
             return s;
           }(),
       kResponderRefuses},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.head.empty()) row.head = post_head(kPath, kMultipart, std::to_string(row.body.size()));
    const Reply r = request(row.head, row.body);
    std::printf("abuse: %-32s -> %d\n", row.name, r.status);
    EXPECT_EQ(row.expect.status, r.status);
    // The responder's failure reply, exactly, or a page that is not it.
    EXPECT_EQ(row.expect.by_responder, r.body.rfind(kRefused, 0) == 0) << r.body;
    if (row.expect.by_responder) {
      EXPECT_EQ(kRefused + "\n", r.body);
    }
    EXPECT_TRUE(before == picture_files());
  }

  // A client that goes away mid-body, and one that sends slowly.
  {
    UniqueFd s = connect_to(port_);
    ASSERT_TRUE(s);
    send_all(s.get(), post_head(kPath, kMultipart, "1000000") + std::string(1000, 'x'));
  }
  {
    const std::string body = multipart("image/jpeg", tiny_jpeg(1920, 1200));
    UniqueFd s = connect_to(port_);
    ASSERT_TRUE(s);
    send_all(s.get(), post_head(kPath, kMultipart, std::to_string(body.size())));
    for (std::size_t at = 0; at < body.size(); at += 40) {
      send_all(s.get(), body.substr(at, 40));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const Reply r = read_reply(s.get());
    EXPECT_EQ(400, r.status) << "slow client";
  }
  EXPECT_TRUE(before == picture_files());

  // Twenty clients at once, half of them with a wrong picture: each answer
  // fits its request.
  std::vector<std::thread> clients;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([&, i] {
      const bool good = i % 2 == 0;
      const Reply r = post(multipart("image/jpeg", tiny_jpeg(1920, good ? 1080 : 1081)));
      if (r.status != (good ? 200 : 400)) ++wrong;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(0, wrong.load());

  // Still serving.
  const std::string bmp = tiny_bmp(1920, 1080);
  const Reply last = post(multipart("image/bmp", bmp));
  EXPECT_EQ(200, last.status);
  EXPECT_EQ(0u, last.body.rfind(kOk, 0)) << last.body;
  EXPECT_TRUE(bmp == read_file("/qorn/CustomImage.bmp"));
}

// Bytes in use on the file system at path.
std::uint64_t used_bytes(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return 0;
  return static_cast<std::uint64_t>(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
}

// A number the web server's configuration sets ("name = 48"), or -1.
long config_number(const std::string& config, const std::string& name) {
  const std::size_t at = config.find("\n" + name + " = ");
  return at == std::string::npos ? -1 : std::atol(config.c_str() + at + name.size() + 4);
}

// A tmpfs of its own over a folder of this test's mount namespace, taken
// off again at the end of the scope.
class SmallFolder {
 public:
  SmallFolder(std::string path, std::uint64_t bytes) : path_(std::move(path)) {
    const std::string size = "size=" + std::to_string(bytes / 1024) + "k";
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, size.c_str()) == 0;
    EXPECT_TRUE(mounted_) << path_;
  }
  ~SmallFolder() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallFolder(const SmallFolder&) = delete;
  SmallFolder& operator=(const SmallFolder&) = delete;

 private:
  std::string path_;
  bool mounted_ = false;
};

// Clients that send most of an upload's body and then go idle hold the web
// server's room for bodies. As reported: 40 of them, 9 MiB of a 10 MiB body
// each, filled the upload folder (then the shared /var/tmp) in under a
// second, and a real 6 MB BMP got 500. The web server's bound (at most
// max-connections bodies of at most max-request-size, in a folder of its
// own with room for all of them) lets a real upload through beside them,
// also beside as many whole bodies as the connection bound leaves room for.
TEST_F(Device, IdleUploadsLeaveRoomForARealOne) {
  const std::string config = read_file(stack_.dir() + "/lighttpd.conf");
  const long max_connections = config_number(config, "server.max-connections");
  const long body_kib = config_number(config, "server.max-request-size");
  ASSERT_GT(body_kib, 0);
  EXPECT_GT(max_connections, 40) << "no connection bound that admits the reported clients";
  // The device's shared temporary folder is small; the web server's upload
  // folder gets exactly the room the bound asks for.
  const std::uint64_t room = static_cast<std::uint64_t>(std::max(max_connections, 1L)) * body_kib * 1024;
  SmallFolder var_tmp("/var/tmp", std::uint64_t{64} << 20);
  SmallFolder uploads(stack_.uploads_dir(), room);

  const std::string bmp = real_picture(1920, 1080, "BMP3:", {"-type", "truecolor"});
  ASSERT_GT(bmp.size(), 6'000'000u);
  const std::size_t whole = static_cast<std::size_t>(body_kib) * 1024;
  struct Row {
    std::string name;
    long clients;
    std::size_t length;  // announced
    std::size_t sent;    // before going idle
  };
  std::vector<Row> rows = {{"as reported", 40, 10 << 20, 9 << 20}};
  if (max_connections > 1) {
    rows.push_back({"all connections but one, each a byte short of the largest body", max_connections - 1,
                    whole, whole - 1});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<UniqueFd> idle;
    const std::string head = post_head(kPath, kMultipart, std::to_string(row.length));
    const std::string part(1 << 20, '-');
    for (long i = 0; i < row.clients; ++i) {
      UniqueFd s = connect_to(port_);
      ASSERT_TRUE(s);
      bool sent = send_all(s.get(), head);
      for (std::size_t at = 0; sent && at < row.sent; at += part.size()) {
        sent = send_all(s.get(), part.substr(0, std::min(part.size(), row.sent - at)));
      }
      // One the web server turned away holds nothing.
      if (sent) idle.push_back(std::move(s));
    }
    EXPECT_EQ(static_cast<std::size_t>(row.clients), idle.size()) << "idle clients turned away";
    // Until the web server has taken what they sent (or has no room left).
    const auto held = [&] { return used_bytes(stack_.uploads_dir()) + used_bytes("/var/tmp"); };
    std::uint64_t before = 0;
    for (int i = 0; i < 100 && held() != before; ++i) {
      before = held();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("idle: %ld clients hold %llu MiB in the upload folder, %llu MiB in /var/tmp\n", row.clients,
                static_cast<unsigned long long>(used_bytes(stack_.uploads_dir()) >> 20),
                static_cast<unsigned long long>(used_bytes("/var/tmp") >> 20));

    ::unlink("/qorn/CustomImage.bmp");
    const Reply real = post(multipart("image/bmp", bmp));
    EXPECT_EQ(200, real.status);
    EXPECT_EQ(0u, real.body.rfind(kOk, 0)) << real.body;
    EXPECT_TRUE(bmp == read_file("/qorn/CustomImage.bmp"));

    // The idle clients leave; their room comes back.
    idle.clear();
    for (int i = 0; i < 100 && used_bytes(stack_.uploads_dir()) + used_bytes("/var/tmp") > (1 << 20); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

long rss_kib(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// Open descriptors of pid, sockets apart: the web server's connection to the
// responder comes and goes with each request.
struct FdCount {
  int files = 0;
  int sockets = 0;
};

FdCount fd_count(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  FdCount n;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {-1, -1};
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {};
    const ssize_t len = ::readlink((dir + e->d_name).c_str(), target, sizeof target - 1);
    // A descriptor closed between readdir and readlink is gone, not held.
    if (len <= 0) continue;
    if (std::string(target).rfind("socket:", 0) == 0) {
      ++n.sockets;
    } else {
      ++n.files;
    }
  }
  ::closedir(d);
  return n;
}

// Valid uploads in a row (QORN_SOAK_UPLOADS of them, 100 unless set): every
// reply right, no descriptor gained, memory flat.
TEST_F(Device, SoakOfValidUploads) {
  const char* env = std::getenv("QORN_SOAK_UPLOADS");
  const int uploads = env ? std::atoi(env) : 100;
  const std::string jpeg = tiny_jpeg(1920, 1080);
  const std::string bmp = tiny_bmp(1920, 1080);
  // A first upload settles what the responder allocates once.
  ASSERT_EQ(200, post(multipart("image/jpeg", jpeg)).status);
  const pid_t pid = responder();
  ASSERT_GT(pid, 0);
  const long rss_start = rss_kib(pid);
  const FdCount fds_start = fd_count(pid);
  const std::size_t requests_start = read_file(kRecord).size();
  int wrong = 0;
  for (int i = 0; i < uploads; ++i) {
    const bool use_jpeg = i % 2 == 0;
    const Reply r = post(use_jpeg ? multipart("image/jpeg", jpeg) : multipart("image/bmp", bmp));
    if (r.status != 200 || r.body.rfind(kOk, 0) != 0) ++wrong;
  }
  const long rss_end = rss_kib(pid);
  const FdCount fds_end = fd_count(pid);
  std::printf(
      "soak: %d uploads, %d wrong replies; responder %d: VmRSS %ld -> %ld KiB, "
      "descriptors %d files + %d sockets -> %d files + %d sockets\n",
      uploads, wrong, pid, rss_start, rss_end, fds_start.files, fds_start.sockets, fds_end.files,
      fds_end.sockets);
  EXPECT_EQ(0, wrong);
  EXPECT_EQ(pid, responder()) << "the responder was restarted";
  EXPECT_EQ(fds_start.files, fds_end.files);
  EXPECT_LE(fds_end.sockets, 2);  // listening socket, at most one connection
  // The body buffer comes and goes with each request; anything kept per
  // upload would show as steady growth. Under the address sanitizer freed
  // buffers wait in its quarantine, so memory grows there by design.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(rss_end - rss_start, 1024) << "KiB gained";
#endif
  EXPECT_TRUE(jpeg == read_file("/qorn/CustomImage.jpg"));
  EXPECT_TRUE(bmp == read_file("/qorn/CustomImage.bmp"));
  // Every publication asked the picture service once.
  EXPECT_EQ(static_cast<std::size_t>(uploads) * 288, read_file(kRecord).size() - requests_start);
}

}  // namespace
}  // namespace qorn::test
