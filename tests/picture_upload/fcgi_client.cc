/*
 * Plays the web server's part towards a FastCGI program, over a Unix socket. FcgiApp creates the
 * socket in a new temporary folder, listens on it and only then starts the program with it as
 * standard input, so a request may connect at once and wait in the queue. fcgi_request opens a new
 * connection per call, sends one request and gathers output until the end-of-request record. If
 * the folder or socket cannot be set up, no program is started and running() gives false.
 */
#include "fcgi_client.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/process.h"
#include "common/unique_fd.h"
#include "test_support.h"

namespace qorn::test {
namespace {

enum : unsigned char { kBeginRequest = 1, kEndRequest = 3, kParams = 4, kStdin = 5, kStdout = 6 };
constexpr unsigned char kResponderRole = 1;
constexpr std::size_t kMaxContent = 65535;

std::string record(unsigned char type, const std::string& content) {
  std::string r;
  r += '\x01';
  r += static_cast<char>(type);
  r += '\x00';
  r += '\x01';  // request id 1
  // The length has two bytes, high one first: 300 is sent as 1 and 44. Content above kMaxContent
  // would not fit, which is why stream cuts it.
  r += static_cast<char>(content.size() >> 8);
  r += static_cast<char>(content.size() & 0xFF);
  r += '\x00';  // no padding
  r += '\x00';
  return r + content;
}

// A stream of records of one type, ended by an empty one.
std::string stream(unsigned char type, const std::string& data) {
  std::string out;
  // 70000 bytes become records of 65535 and 4465 and the empty one; empty data sends the empty one
  // alone.
  for (std::size_t at = 0; at < data.size(); at += kMaxContent)
    out += record(type, data.substr(at, kMaxContent));
  return out + record(type, {});
}

void put_length(std::string& out, std::size_t n) {
  if (n < 128) {
    out += static_cast<char>(n);
  } else {
    // The top bit marks the four-byte form: 200 is sent as 0x80 0x00 0x00 0xC8, while 127 is the
    // last to fit one byte.
    out += static_cast<char>(((n >> 24) & 0x7F) | 0x80);
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  }
}

bool read_exact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

}  // namespace

std::optional<std::string> fcgi_request(const std::string& socket_path, const FcgiParams& params,
                                        const std::string& body) {
  std::string pairs;
  for (const auto& [name, value] : params) {
    // Both lengths come before both texts: "A" with "bc" is 1, 2, A, b, c.
    put_length(pairs, name.size());
    put_length(pairs, value.size());
    pairs += name + value;
  }
  std::string begin(8, '\0');
  begin[1] = static_cast<char>(kResponderRole);  // keep-connection flag off
  std::string out = record(kBeginRequest, begin);
  out += stream(kParams, pairs) + stream(kStdin, body);

  // Everything is ready before connecting: the FastCGI library drops a
  // Unix-socket connection that stays silent for a while after accept.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr = unix_address(socket_path);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  timeval tv{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // The application may answer without reading the body; writing goes on in
  // its own thread so that the answer is read in any case.
  std::thread writer([&out, sock = fd.get()] {
    for (std::size_t at = 0; at < out.size();) {
      // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would by default
      // end the test process.
      ssize_t n = ::send(sock, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  });
  std::optional<std::string> reply;
  std::string stdout_bytes;
  for (;;) {
    unsigned char header[8];
    if (!read_exact(fd.get(), header, sizeof header)) break;
    const std::size_t length = (std::size_t{header[4]} << 8) | header[5];
    // Padding is read with the content and then cut off; left in the socket, it would be taken for
    // the next header.
    std::string content(length + header[6], '\0');
    if (!read_exact(fd.get(), content.data(), content.size())) break;
    content.resize(length);
    if (header[1] == kStdout) stdout_bytes += content;
    if (header[1] == kEndRequest) {
      reply = stdout_bytes;
      break;
    }
  }
  ::shutdown(fd.get(), SHUT_RDWR);
  // The shutdown frees a send still blocked on an application that does not read, so that join can
  // return. The thread uses out and the socket, so both must outlive it.
  writer.join();
  return reply;
}

FcgiApp::FcgiApp(const std::string& program, const std::string& stderr_path) {
  char templ[] = "/tmp/qorn-fcgi-XXXXXX";
  if (!::mkdtemp(templ)) return;
  dir_ = templ;
  socket_path_ = dir_ + "/app.sock";
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr = unix_address(socket_path_);
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    return;
  }
  pid_ = spawn_child(
      std::vector<std::string>{program},
      {.stdin_fd = listener.get(), .stderr_path = stderr_path.empty() ? nullptr : stderr_path.c_str()});
}

int FcgiApp::wait_exit(std::chrono::milliseconds limit) {
  const int status = pid_ > 0 ? wait_bounded(pid_, limit) : -1;
  // The process has been waited for; forgetting it keeps the destructor from signalling a pid that
  // may since belong to another.
  pid_ = -1;
  return status;
}

FcgiApp::~FcgiApp() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    wait_bounded(pid_, std::chrono::seconds(5));
  }
  // The socket file goes first, since rmdir removes only an empty folder.
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

}  // namespace qorn::test
