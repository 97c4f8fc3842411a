// The floor of the end-to-end figures: a FastCGI responder that reads the
// body and gives the success reply, nothing else. The body goes into a
// mapping made for the request and unmapped after it, the least memory a
// whole-body read can take.
#include <fcgi_stdio.h>
#include <sys/mman.h>

#include <cstdlib>

namespace {
constexpr long kMaxBody = 10'486'272;
}

int main() {
  while (FCGI_Accept() >= 0) {
    const char* text = std::getenv("CONTENT_LENGTH");
    const long length = text ? std::strtol(text, nullptr, 10) : 0;
    if (length > 0 && length <= kMaxBody) {
      const auto size = static_cast<std::size_t>(length);
      void* body = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (body != MAP_FAILED) {
        FCGI_fread(body, 1, size, FCGI_stdin);
        ::munmap(body, size);
      }
    }
    FCGI_printf("STATUS: 200\r\n");
    FCGI_printf("Content-Type: text/plain; charset=UTF-8\n\n");
    FCGI_printf("{\"STATUS\":\"OK\",\n");
  }
  return 0;
}
