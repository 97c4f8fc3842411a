// loadpicture: the FastCGI responder for custom-picture uploads. The web
// server starts it and hands it the requests for /cgi/loadpicture.cgi; it
// serves them one at a time until the FastCGI library has no more.
#include <fcgi_stdio.h>

#include <cstdlib>

#include "upload_request.h"

namespace {

class FcgiRequest final : public qorn::upload::RequestIo {
 public:
  const char* param(const char* name) override { return std::getenv(name); }
  std::size_t read_body(unsigned char* buffer, std::size_t size) override {
    return FCGI_fread(buffer, 1, size, FCGI_stdin);
  }
  void write_text(const char* text) override { FCGI_printf("%s", text); }
};

// Stored pictures are not announced to the rest of the device yet.
class StoreOnly final : public qorn::upload::Publisher {
 public:
  bool ready() override { return true; }
  void publish(int) override {}
};

}  // namespace

int main() {
  StoreOnly publisher;
  FcgiRequest request;
  while (FCGI_Accept() >= 0) qorn::upload::serve_request(request, publisher);
  return 0;
}
