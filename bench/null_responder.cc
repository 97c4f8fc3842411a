// The floor of the end-to-end figures: a FastCGI responder that reads the
// whole body and gives the success reply, nothing else. It reads through
// one small buffer, so the floor holds no body in memory: what it costs is
// the transfer through the web server and the FastCGI library alone.
#include <fcgi_stdio.h>

#include <cstdlib>

namespace {
constexpr long kMaxBody = 10'486'272;
char chunk[64 * 1024];
}  // namespace

int main() {
  while (FCGI_Accept() >= 0) {
    const char* text = std::getenv("CONTENT_LENGTH");
    long left = text ? std::strtol(text, nullptr, 10) : 0;
    if (left > kMaxBody) left = 0;
    while (left > 0) {
      const std::size_t want =
          left < static_cast<long>(sizeof chunk) ? static_cast<std::size_t>(left) : sizeof chunk;
      const std::size_t got = FCGI_fread(chunk, 1, want, FCGI_stdin);
      if (got == 0) break;
      left -= static_cast<long>(got);
    }
    FCGI_printf("STATUS: 200\r\n");
    FCGI_printf("Content-Type: text/plain; charset=UTF-8\n\n");
    FCGI_printf("{\"STATUS\":\"OK\",\n");
  }
  return 0;
}
