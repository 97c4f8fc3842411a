// Uploads through the real web server: lighttpd from the shared config
// template starts loadpicture itself, and curl posts the pictures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "device_stack.h"
#include "test_support.h"
#include "upload_fixtures.h"
#include "upload_request.h"

namespace qorn::test {
namespace {

constexpr std::size_t kLimit = upload::kBodyBufferSize;
const std::string kBoundary = "----qornE2eBoundary";

struct HttpReply {
  int status = -1;
  std::string body;
};

// The web server alone: lighttpd starting loadpicture, nothing else of the
// device running.
class WebServer : public ::testing::Test {
 protected:
  void SetUp() override {
    QORN_REQUIRE_BUILT_PROGRAMS();
    // Each test starts from empty device folders, also when the binary runs whole.
    ASSERT_TRUE(qorn::test::fresh_device_folders());
    const std::string failed = stack_.start(options());
    ASSERT_EQ("", failed);
    dir_ = stack_.dir();
    port_ = stack_.port();
  }

  // What the device has running before its web server starts.
  virtual DeviceStack::Options options() {
    DeviceStack::Options o;
    o.set_up_store = false;
    o.service.clear();
    return o;
  }

  void TearDown() override { stack_.stop(); }

  // Posts to the upload path with curl; gives the HTTP status and body.
  HttpReply curl(std::vector<std::string> args) {
    const std::string out = dir_ + "/reply";
    const std::string code = dir_ + "/code";
    std::vector<std::string> argv = {"curl", "-s", "-o", out, "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(stack_.url(upload::kUploadPath));
    HttpReply r;
    if (run_program(argv, code) != 0) return r;
    r.status = std::atoi(read_file(code).c_str());
    r.body = read_file(out);
    return r;
  }

  HttpReply upload_file(const std::string& picture, const std::string& type,
                        std::vector<std::string> extra = {}) {
    const std::string path = dir_ + "/upload";
    write_file(path, picture);
    extra.insert(extra.end(), {"-F", "file=@" + path + ";type=" + type});
    return curl(extra);
  }

  // GETs a path exactly as written (no "..", "//" clean-up by curl); gives
  // the status, the body and the response headers in lower case.
  struct Fetched {
    int status = -1;
    std::string body;
    std::string headers;
  };
  Fetched get(const std::string& path) {
    const std::string out = dir_ + "/got";
    const std::string head = dir_ + "/head";
    const std::string code = dir_ + "/code";
    Fetched f;
    if (run_program(
            {"curl", "-s", "--path-as-is", "-o", out, "-D", head, "-w", "%{http_code}", stack_.url(path)},
            code) != 0) {
      return f;
    }
    f.status = std::atoi(read_file(code).c_str());
    f.body = read_file(out);
    f.headers = read_file(head);
    for (char& c : f.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return f;
  }

  // A hand-made multipart body of exactly `size` bytes.
  HttpReply upload_body(std::string body, std::size_t size) {
    body.resize(size, '-');
    const std::string path = dir_ + "/body";
    write_file(path, body);
    return curl(
        {"-H", "Content-Type: multipart/form-data; boundary=" + kBoundary, "--data-binary", "@" + path});
  }

  DeviceStack stack_;
  std::string dir_;
  int port_ = -1;
};

const std::string kOk = "{\"STATUS\":\"OK\",";
const std::string kRefused = "{\"STATUS\":\"301\",";

TEST_F(WebServer, RealPicturesStoredAndWrongSizeRefused) {
  struct Row {
    const char* name;
    std::string picture;
    const char* type;
    int http;
    const char* stored_as;
  } rows[] = {
      {"1920x1080 JPEG", real_picture(1920, 1080, "JPEG:"), "image/jpeg", 200,
       "/var/www/images/CustomImage.jpg"},
      {"1920x1080 BMP", real_picture(1920, 1080, "BMP3:", {"-type", "truecolor"}), "image/bmp", 200,
       "/var/www/images/CustomImage.bmp"},
      {"1920x1200 JPEG", real_picture(1920, 1200, "JPEG:"), "image/jpeg", 400, nullptr},
      {"1920x1080 progressive JPEG", real_picture(1920, 1080, "JPEG:", {"-interlace", "JPEG"}), "image/jpeg",
       400, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.picture.empty());
    const auto before = image_dir_entries();
    const HttpReply reply = upload_file(row.picture, row.type);
    EXPECT_EQ(row.http, reply.status);
    EXPECT_EQ(0u, reply.body.rfind(row.http == 200 ? kOk : kRefused, 0)) << reply.body;
    if (row.stored_as) {
      EXPECT_TRUE(row.picture == read_file(row.stored_as));
    } else {
      EXPECT_EQ(before, image_dir_entries());
    }
  }
}

// The web server lets every body up to the responder's own limit through.
TEST_F(WebServer, BodySizeLimitIsTheResponders) {
  const std::string bmp = real_picture(1920, 1080, "BMP3:", {"-type", "truecolor"});
  const std::string body = "--" + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bmp\"\r\n"
                           "Content-Type: image/bmp\r\n\r\n" +
                           bmp + "\r\n--" + kBoundary + "--\r\n";
  const HttpReply over = upload_body(body, kLimit + 1);
  EXPECT_EQ(400, over.status);
  EXPECT_FALSE(file_exists("/var/www/images/CustomImage.bmp"));
  const HttpReply at = upload_body(body, kLimit);
  EXPECT_EQ(200, at.status);
  EXPECT_TRUE(bmp == read_file("/var/www/images/CustomImage.bmp"));
}

// The page checks a file before sending it, and the web server lets bodies
// through, by the responder's own limit: the page's number and the server's
// whole KiB above it must follow the one in the code.
TEST(WebSide, ThePageAndTheServerTakeTheRespondersLimit) {
  const std::string page = read_file(QORN_SOURCE_DIR "/www/index.html");
  const std::string declared = "const LIMIT = ";
  const std::size_t at = page.find(declared);
  ASSERT_NE(std::string::npos, at) << "the page declares no LIMIT";
  EXPECT_EQ(std::to_string(kLimit) + ";",
            page.substr(at + declared.size(), std::to_string(kLimit).size() + 1));

  const std::string config = read_file(QORN_SOURCE_DIR "/config/lighttpd.conf.in");
  const std::string setting = "\nserver.max-request-size = ";
  const std::size_t in_config = config.find(setting);
  ASSERT_NE(std::string::npos, in_config) << "the web server's configuration sets no body limit";
  const long kib = std::atol(config.c_str() + in_config + setting.size());
  EXPECT_EQ((kLimit + 1023) / 1024, static_cast<std::size_t>(kib));
}

// /var/www holds the device's logs and the store's temporary files beside
// the page and the pictures; only the page and the pictures are served.
TEST_F(WebServer, ServesOnlyThePageAndThePictures) {
  namespace fs = std::filesystem;
  const std::string jpeg = real_picture(1920, 1080, "JPEG:");
  ASSERT_EQ(200, upload_file(jpeg, "image/jpeg").status);
  const std::string page = "<!DOCTYPE html><title>page</title>";
  fs::create_directories("/var/www/elog");
  const struct {
    const char* path;
    std::string bytes;
  } planted[] = {
      {"/var/www/index.html", page},
      {"/var/www/qorn1.log", "console log"},
      {"/var/www/qorn2.log", "inquiry log"},
      {"/var/www/Parlowire.log", "voice log"},
      {"/var/www/elog/qornEvent1.log", "event log"},
      {"/var/www/elog/notes.txt", "not a log by name"},
      {"/var/www/.profile", "dot file"},
      {"/var/www/images/.CustomImage.jpg.part", "half written"},
      {"/var/www/images/.CustomImage.jpg.a1B2c3", "half written"},
      {"/var/www/images/.CustomImage.bmp.Zx9kQ2.part", "half written"},
      {"/var/www/images/CustomImage.jpg.part", "half written"},
      {"/var/www/images/CustomImage.jpg.tmp", "half written"},
      {"/var/www/images/notes.log", "log among the pictures"},
  };
  for (const auto& p : planted) ASSERT_TRUE(write_file(p.path, p.bytes)) << p.path;

  const struct {
    const char* path;
    int status;
  } rows[] = {
      {"/", 200},
      {"/index.html", 200},
      {"/images/CustomImage.jpg", 200},
      {"/images/CustomImage.jpg?t=123", 200},
      {"/qorn1.log", 403},
      {"/qorn2.log", 403},
      {"/Parlowire.log", 403},
      {"/elog/qornEvent1.log", 403},
      {"/elog/notes.txt", 403},
      {"/elog/", 403},
      {"/.profile", 403},
      {"/images/.CustomImage.jpg.part", 403},
      {"/images/.CustomImage.jpg.a1B2c3", 403},
      {"/images/.CustomImage.bmp.Zx9kQ2.part", 403},
      {"/images/CustomImage.jpg.part", 403},
      {"/images/CustomImage.jpg.tmp", 403},
      {"/images/notes.log", 403},
      {"/images/", 403},
      // Ways around a path test: the web server cleans the path first.
      {"/images/../qorn1.log", 403},
      {"/images/%2e%2e/elog/qornEvent1.log", 403},
      {"//elog/qornEvent1.log", 403},
      {"/images/./.CustomImage.jpg.part", 403},
      {"/qorn1%2elog", 403},
      {"/index.html/../qorn1.log", 403},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const Fetched f = get(row.path);
    EXPECT_EQ(row.status, f.status);
    if (row.status != 200) {
      for (const auto& p : planted) {
        if (p.bytes != page) {
          EXPECT_EQ(std::string::npos, f.body.find(p.bytes)) << "served " << p.path;
        }
      }
    }
  }
  EXPECT_EQ(page, get("/").body);

  // The picture as stored, never sniffed into another type, never cached.
  const Fetched picture = get("/images/CustomImage.jpg");
  EXPECT_TRUE(jpeg == picture.body);
  EXPECT_NE(std::string::npos, picture.headers.find("content-type: image/jpeg\r\n"));
  EXPECT_NE(std::string::npos, picture.headers.find("x-content-type-options: nosniff\r\n"));
  EXPECT_NE(std::string::npos, picture.headers.find("cache-control: no-store\r\n"));
}

// Another user who may write in the pictures' folder (group write, as
// devices whose processes run as several users have it) plants links with
// picture names to files it cannot read; the web server, running as root
// here, serves neither, and the real pictures stay served.
TEST_F(WebServer, ServesNoLinks) {
  const std::string jpeg = real_picture(1920, 1080, "JPEG:");
  ASSERT_EQ(200, upload_file(jpeg, "image/jpeg").status);
  ASSERT_TRUE(write_file("/var/www/qorn1.log", "console log of root"));
  ASSERT_TRUE(write_file("/qorn/secret", "root's secret"));
  ASSERT_EQ(0, ::chmod("/qorn/secret", 0600));
  int planted = 0;
  {
    SharedFolder images("/var/www/images");
    planted = as_other_user([] {
      return ::symlink("/var/www/qorn1.log", "/var/www/images/log.jpg") == 0 &&
             ::symlink("/qorn/secret", "/var/www/images/secret.bmp") == 0;
    });
  }
  if (planted == kCannotBecomeOtherUser) GTEST_SKIP() << "this process cannot become uid " << kOtherUser;
  ASSERT_EQ(0, planted);
  const struct {
    const char* path;
    const char* must_not_show;
  } rows[] = {
      {"/images/log.jpg", "console log of root"},
      {"/images/secret.bmp", "root's secret"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const Fetched f = get(row.path);
    EXPECT_EQ(403, f.status);
    EXPECT_EQ(std::string::npos, f.body.find(row.must_not_show));
  }
  // The pictures the responder stores are plain files and stay served, as
  // is one that a peer of the device writes the plain way under its name.
  EXPECT_TRUE(jpeg == get("/images/CustomImage.jpg").body);
  ASSERT_TRUE(write_file("/var/www/images/CustomImage.bmp", "bmp of a peer"));
  EXPECT_EQ("bmp of a peer", get("/images/CustomImage.bmp").body);
  for (const char* p : {"/var/www/images/log.jpg", "/var/www/images/secret.bmp",
                        "/var/www/images/CustomImage.bmp", "/qorn/secret", "/var/www/qorn1.log"}) {
    ::unlink(p);
  }
}

// A device that keeps its pictures on another partition has its set-up,
// root, link /var/www/images to the folder there. The responder stores
// through that link; the web server, which follows no links, serves the
// pictures through an alias to the real folder (docs/SECURITY.md), under
// the same access rules.
class PicturesElsewhere : public WebServer {
 protected:
  DeviceStack::Options options() override {
    DeviceStack::Options o = WebServer::options();
    o.extra_config =
        "server.modules += (\"mod_alias\")\n"
        "alias.url = (\"/images/\" => \"/var/www/data/images/\")\n";
    return o;
  }
};

TEST_F(PicturesElsewhere, AreStoredThroughRootsLinkAndServedThroughAnAlias) {
  // /var/www/data stands for the other partition.
  ASSERT_EQ(0, ::mkdir("/var/www/data", 0755));
  ASSERT_EQ(0, ::mkdir("/var/www/data/images", 0755));
  ASSERT_EQ(0, ::rmdir("/var/www/images"));
  ASSERT_EQ(0, ::symlink("/var/www/data/images", "/var/www/images"));
  const std::string jpeg = real_picture(1920, 1080, "JPEG:");
  ASSERT_EQ(200, upload_file(jpeg, "image/jpeg").status);
  EXPECT_TRUE(jpeg == read_file("/var/www/data/images/CustomImage.jpg"));
  const Fetched picture = get("/images/CustomImage.jpg");
  EXPECT_EQ(200, picture.status);
  EXPECT_TRUE(jpeg == picture.body);
  ASSERT_TRUE(write_file("/var/www/data/images/.CustomImage.jpg.a1B2c3.part", "half written"));
  EXPECT_EQ(403, get("/images/.CustomImage.jpg.a1B2c3.part").status);
  EXPECT_EQ(403, get("/data/images/CustomImage.jpg").status);
}

// One connection carries one request body at a time: HTTP/2, which would
// carry several, is off, so the web server's bound on bodies held at once
// is its connection bound (docs/SECURITY.md). Browsers speak HTTP/2 only
// over TLS, so the page loses nothing.
TEST_F(WebServer, SpeaksNoHttp2) {
  ASSERT_TRUE(write_file("/var/www/index.html", "<!DOCTYPE html><title>page</title>"));
  const std::string out = dir_ + "/version";
  for (const char* way : {"--http2-prior-knowledge", "--http2"}) {
    SCOPED_TRACE(way);
    run_program({"curl", "-s", "-o", "/dev/null", "-w", "%{http_version}", way, stack_.url("/")}, out);
    EXPECT_NE("2", read_file(out));
  }
  EXPECT_EQ(200, get("/").status);
}

// A page of another site can make a visitor's browser post to the device;
// the browser names that site in Origin, and such a post changes nothing.
// Without Origin (curl, the device's own tools) nothing changes. A site
// that rebinds its own name to the device's address is refused by its Host.
TEST_F(WebServer, CrossSiteUploadsAreRefused) {
  const std::string jpeg = real_picture(1920, 1080, "JPEG:");
  const std::string self = "http://127.0.0.1:" + std::to_string(port_);
  const struct {
    const char* name;
    std::vector<std::string> headers;
    int status;
  } rows[] = {
      {"another port", {"-H", "Origin: http://127.0.0.1:" + std::to_string(port_ + 1)}, 400},
      {"another host", {"-H", "Origin: http://example.invalid:" + std::to_string(port_)}, 400},
      {"another host, default port", {"-H", "Origin: http://localhost"}, 400},
      {"an opaque origin", {"-H", "Origin: null"}, 400},
      // A page whose own name was made to resolve to the device (DNS
      // rebinding): Origin and Host agree, but Host is not the device's.
      {"a rebound name", {"-H", "Origin: http://evil.example:18080", "-H", "Host: evil.example:18080"}, 400},
      {"another scheme's default port", {"-H", "Origin: https://127.0.0.1"}, 400},
      {"the page's own origin", {"-H", "Origin: " + self}, 200},
      {"no origin", {}, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink("/var/www/images/CustomImage.jpg");
    const HttpReply reply = upload_file(jpeg, "image/jpeg", row.headers);
    EXPECT_EQ(row.status, reply.status);
    EXPECT_EQ(0u, reply.body.rfind(row.status == 200 ? kOk : kRefused, 0)) << reply.body;
    EXPECT_EQ(row.status == 200, file_exists("/var/www/images/CustomImage.jpg"));
  }
}

// The whole way, as the device sandbox runs it: the store set up, the custom
// picture enabled and the picture service stand-in answering.
class Device : public WebServer {
 protected:
  DeviceStack::Options options() override {
    DeviceStack::Options o;
    o.service = {"picture_service", "--record", kRecord};
    return o;
  }
  std::string picture_type() {
    const std::string out = dir_ + "/type";
    if (run_program({bin_path("qornctl"), "get", "picture_type"}, out) != 0) return {};
    return read_file(out);
  }
  static constexpr char kRecord[] = "/var/www/requests";
};

TEST_F(Device, UploadsArePublished) {
  const std::string jpeg = real_picture(1920, 1080, "JPEG:");
  const std::string bmp = real_picture(1920, 1080, "BMP3:", {"-type", "truecolor"});
  std::string one_request(288, '\0');
  one_request[0] = '\x2E';
  one_request[2] = '\x10';

  HttpReply reply = upload_file(bmp, "image/bmp");
  EXPECT_EQ(200, reply.status);
  EXPECT_TRUE(bmp == read_file("/qorn/CustomImage.bmp"));
  EXPECT_EQ("1\n", picture_type());
  EXPECT_EQ(one_request, read_file(kRecord));

  reply = upload_file(jpeg, "image/jpeg");
  EXPECT_EQ(200, reply.status);
  EXPECT_TRUE(jpeg == read_file("/qorn/CustomImage.jpg"));
  EXPECT_TRUE(bmp == read_file("/qorn/CustomImage.bmp"));
  EXPECT_EQ("2\n", picture_type());
  EXPECT_EQ(one_request + one_request, read_file(kRecord));

  // A refused upload announces nothing.
  reply = upload_file(real_picture(1920, 1200, "JPEG:"), "image/jpeg");
  EXPECT_EQ(400, reply.status);
  EXPECT_EQ(2 * one_request.size(), read_file(kRecord).size());
  EXPECT_NE(std::string::npos, read_file(stack_.service_output()).find("request 2"));
}

}  // namespace
}  // namespace qorn::test
