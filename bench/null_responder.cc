// The floors of the end-to-end figures: FastCGI responders that do only
// what no upload responder can skip.
//
// Built twice. qorn_null_responder reads the whole body through one small
// buffer and gives the success reply: the transfer through the web server
// and the FastCGI library alone, holding no body in memory.
// qorn_null_store_responder (QORN_NULL_STORE) also holds the body in a
// buffer of its own for the request and writes it durably to both places a
// picture goes, the way any sound replacement must: a temporary file,
// fsync, rename over the old file.
#include <fcgi_stdio.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/write_all.h"
#include "upload_request.h"

namespace {
constexpr long kMaxBody = static_cast<long>(qorn::upload::kBodyBufferSize);

#ifdef QORN_NULL_STORE
bool write_durably(const char* tmp, const char* path, const char* data, std::size_t size) {
  int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = qorn::write_all(fd, data, size);
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(tmp, path) == 0;
}

// Reads the whole body into one buffer and writes it to both places. The
// buffer lives for the request only and its pages go back to the system
// afterwards, as they must for any responder that stays small between
// uploads: a heap buffer kept resident would make the floor skip the page
// faults of filling it.
void store_body(long length) {
  const auto capacity = static_cast<std::size_t>(length);
  void* mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return;
  char* body = static_cast<char*>(mapped);
  long got = 0;
  while (got < length) {
    const std::size_t n = FCGI_fread(body + got, 1, static_cast<std::size_t>(length - got), FCGI_stdin);
    if (n == 0) break;
    got += static_cast<long>(n);
  }
  if (got > 0) {
    const auto size = static_cast<std::size_t>(got);
    write_durably("/var/www/images/.NullImage.tmp", "/var/www/images/NullImage.bin", body, size);
    write_durably("/qorn/.NullImage.tmp", "/qorn/NullImage.bin", body, size);
  }
  ::munmap(mapped, capacity);
}
#else
char chunk[64 * 1024];

void read_body(long left) {
  while (left > 0) {
    const std::size_t want =
        left < static_cast<long>(sizeof chunk) ? static_cast<std::size_t>(left) : sizeof chunk;
    const std::size_t got = FCGI_fread(chunk, 1, want, FCGI_stdin);
    if (got == 0) break;
    left -= static_cast<long>(got);
  }
}
#endif

}  // namespace

int main() {
  while (FCGI_Accept() >= 0) {
    const char* text = std::getenv("CONTENT_LENGTH");
    long length = text ? std::strtol(text, nullptr, 10) : 0;
    if (length > kMaxBody || length < 0) length = 0;
#ifdef QORN_NULL_STORE
    if (length > 0) store_body(length);
#else
    read_body(length);
#endif
    FCGI_printf("STATUS: 200\r\n");
    FCGI_printf("Content-Type: text/plain; charset=UTF-8\n\n");
    FCGI_printf("{\"STATUS\":\"OK\",\n");
  }
  return 0;
}
