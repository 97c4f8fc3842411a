// The uploads of the crash replay's workload, posted to the device's web
// server one after the other, each marked in the block log once its reply
// has arrived:
//
//   qorn_crash_uploader PORT DM_DEVICE FIRST LIST
//
// PORT       the web server's port on 127.0.0.1
// DM_DEVICE  the log-writes device whose log takes the marks
// FIRST      the number of the first upload; the marks read "answered-<n>"
// LIST       the uploads in order, one a line: "<jpg|bmp> <picture path>"
//
// Posting and marking from one process, rather than a curl and a dmsetup
// for each upload, keeps the emulated VM's time on the device's own work:
// starting a dynamically linked program there costs more than an upload.
// Exits non-zero, having said why, at the first upload that is not
// answered with 200 and "STATUS":"OK".

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// The whole reply, the server closing the connection after it (HTTP/1.0:
// the body comes as it is, never in chunks).
bool post(int port, const std::string& type, const std::string& picture, std::string* reply) {
  const std::string boundary = "qorncrashreplayboundary";
  const std::string mime = type == "bmp" ? "image/bmp" : "image/jpeg";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"picture." + type +
                     "\"\r\nContent-Type: " + mime + "\r\n\r\n" + picture + "\r\n--" + boundary + "--\r\n";
  std::string request = "POST /cgi/loadpicture.cgi HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                        "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && write_all(fd, request) &&
            write_all(fd, body);
  char buf[4096];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    reply->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

// A MARK entry in the device's log, as "dmsetup message DEV 0 mark TEXT".
bool mark(int control, const std::string& device, const std::string& text) {
  alignas(dm_ioctl) char request[sizeof(dm_ioctl) + sizeof(dm_target_msg) + 128] = {};
  const std::string message = "mark " + text;
  if (message.size() >= 128) return false;
  dm_ioctl io{};
  io.version[0] = DM_VERSION_MAJOR;
  io.data_size = sizeof request;
  io.data_start = sizeof io;
  std::snprintf(io.name, sizeof io.name, "%s", device.c_str());
  std::memcpy(request, &io, sizeof io);
  const dm_target_msg msg{};  // sector 0: the target that covers it
  std::memcpy(request + sizeof io, &msg, sizeof msg);
  std::memcpy(request + sizeof io + sizeof msg, message.c_str(), message.size() + 1);
  return ::ioctl(control, DM_TARGET_MSG, request) == 0;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return in ? data.str() : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: qorn_crash_uploader PORT DM_DEVICE FIRST LIST\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string device = argv[2];
  int n = std::atoi(argv[3]);
  std::ifstream list(argv[4]);
  if (port <= 0 || n <= 0 || !list) {
    std::fprintf(stderr, "qorn_crash_uploader: bad arguments\n");
    return 2;
  }
  const int control = ::open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    std::perror("qorn_crash_uploader: /dev/mapper/control");
    return 2;
  }
  std::string type, path;
  for (; list >> type >> path; ++n) {
    const std::string picture = slurp(path);
    if (picture.empty()) {
      std::fprintf(stderr, "qorn_crash_uploader: cannot read %s\n", path.c_str());
      return 1;
    }
    std::string reply;
    const bool sent = post(port, type, picture, &reply);
    const bool ok = sent && reply.compare(0, 4, "HTTP") == 0 && reply.find(" 200 ") == reply.find(' ') &&
                    reply.find("\"STATUS\":\"OK\"") != std::string::npos;
    if (!ok) {
      std::fprintf(stderr, "qorn_crash_uploader: upload %d (%s): %s\n", n, path.c_str(),
                   sent ? reply.substr(0, 300).c_str() : std::strerror(errno));
      return 1;
    }
    if (!mark(control, device, "answered-" + std::to_string(n))) {
      std::fprintf(stderr, "qorn_crash_uploader: could not mark upload %d: %s\n", n, std::strerror(errno));
      return 1;
    }
  }
  return 0;
}
