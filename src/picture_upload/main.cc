// loadpicture: the FastCGI responder for custom-picture uploads. The web
// server starts it and hands it the requests for /cgi/loadpicture.cgi; it
// serves them one at a time until the FastCGI library has no more.
#include <fcgi_stdio.h>

#include <malloc.h>

#include <cstdlib>

#include "picture_upload.h"
#include "publication.h"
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

class DevicePublisher final : public qorn::upload::Publisher {
 public:
  bool ready() override { return qorn::upload::publication_ready(); }
  void publish(int type) override { publish_custom_picture(type); }
};

}  // namespace

int main() {
  // A fixed threshold keeps the 10 MiB body buffer of each upload in its own
  // mapping that goes back to the system after the reply. With glibc's
  // adaptive threshold the first free raises the limit and later buffers
  // stay resident in the heap between uploads.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  qorn::upload::publication_start();
  DevicePublisher publisher;
  FcgiRequest request;
  while (FCGI_Accept() >= 0) qorn::upload::serve_request(request, publisher);
  return 0;
}
