// libFuzzer target: one request through the loop's logic without a socket.
// The input carries the request variables and the body:
//   byte 0: which variables the request has (bit 0 REQUEST_URI, bit 1 the
//           upload path rather than a near miss, bit 2 CONTENT_LENGTH,
//           bit 3 whether the store is ready for a publication);
//   then the CONTENT_LENGTH text up to the first newline, then the body.
// Run it under qorn_sandbox, since accepted pictures land in /var/www/images.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "picture_upload.h"
#include "upload_request.h"

namespace {

using namespace qorn::upload;

struct FuzzRequest final : RequestIo, Publisher {
  const char* uri = nullptr;
  const char* length = nullptr;
  const std::uint8_t* body = nullptr;
  std::size_t body_size = 0;
  bool is_ready = true;

  int reads = 0;
  std::size_t read_asked = 0;
  int published = -1;
  bool written_before_publish = false;
  std::vector<std::string> writes;

  const char* param(const char* name) override {
    if (std::strcmp(name, "REQUEST_URI") == 0) return uri;
    if (std::strcmp(name, "CONTENT_LENGTH") == 0) return length;
    return nullptr;
  }
  std::size_t read_body(unsigned char* buffer, std::size_t size) override {
    ++reads;
    read_asked = size;
    const std::size_t n = size < body_size ? size : body_size;
    if (n) std::memcpy(buffer, body, n);
    return n;
  }
  void write_text(const char* text) override { writes.emplace_back(text); }
  bool ready() override { return is_ready; }
  void publish(int type) override {
    if (!writes.empty()) written_before_publish = true;
    published = type;
  }
};

// What the loop must make of a CONTENT_LENGTH text, written out here rather
// than taken from the code under test: base 10 in the manner of strtol on
// this 64-bit system. Leading white space and one sign, then digits up to
// the first other character; no digits gives 0; a value out of range
// stops at the nearest limit.
std::int64_t expected_length(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return 0;
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // of a negative value
  std::uint64_t magnitude = 0;
  bool saturated = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const unsigned digit = static_cast<unsigned>(*p - '0');
    if (saturated || magnitude > (kMaxMagnitude - digit) / 10) {
      saturated = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    if (saturated || magnitude >= kMaxMagnitude) return INT64_MIN;
    return -static_cast<std::int64_t>(magnitude);
  }
  if (saturated || magnitude > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

// libFuzzer's entry points; declared here, as libFuzzer ships no header for them.
extern "C" int LLVMFuzzerInitialize(int*, char***);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// The reference itself, against values worked out by hand.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const struct {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"42", 42},
      {" 42xyz", 42},
      {"\t\n\v\f\r 7", 7},
      {"+10486272", 10486272},
      {"10486273", 10486273},
      {"-1", -1},
      {"abc", 0},
      {"", 0},
      {"- 5", 0},
      {"--5", 0},
      {"+", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"99999999999999999999999", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", INT64_MIN},
      {"-99999999999999999999999", INT64_MIN},
  };
  for (const auto& c : cases) {
    if (expected_length(c.text) != c.want) std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const auto* rest = data + 1;
  std::size_t rest_size = size - 1;
  const auto* newline = static_cast<const std::uint8_t*>(std::memchr(rest, '\n', rest_size));
  const std::size_t text_size = newline ? static_cast<std::size_t>(newline - rest) : rest_size;
  const std::string length_text(reinterpret_cast<const char*>(rest), text_size);
  const std::size_t body_at = newline ? text_size + 1 : rest_size;

  FuzzRequest r;
  const std::string uri = (flags & 2) ? kUploadPath : "/cgi/loadpicture.cgi/";
  if (flags & 1) r.uri = uri.c_str();
  if (flags & 4) r.length = length_text.c_str();  // c_str stops at an embedded NUL, as the environment does
  r.is_ready = (flags & 8) != 0;
  r.body = rest + body_at;
  r.body_size = rest_size - body_at;

  const bool ok = serve_request(r, r);

  // Exactly one reply, and it tells the same as the result.
  const std::vector<std::string> expected = {ok ? kSuccessStatus : kFailureStatus, kContentType,
                                             ok ? kSuccessBody : kFailureBody};
  if (r.writes != expected) std::abort();
  // The body is read at most once and never beyond the buffer's size.
  if (r.reads > 1 || r.read_asked > kBodyBufferSize) std::abort();
  const bool upload = (flags & 3) == 3 && (flags & 4);
  const std::int64_t announced = upload ? expected_length(r.length) : -1;
  // Nothing is read for anything but an upload path with an acceptable length.
  if (r.reads &&
      (!upload || announced < 0 || announced > static_cast<std::int64_t>(kBodyBufferSize) || !r.is_ready)) {
    std::abort();
  }
  if (r.reads && r.read_asked != static_cast<std::size_t>(announced)) std::abort();
  // And an upload with an acceptable length is read, in one call, whenever
  // there is something to read and the store can take it.
  const bool acceptable = upload && announced >= 0 && announced <= static_cast<std::int64_t>(kBodyBufferSize);
  if (acceptable && r.is_ready && announced > 0 && r.reads != 1) std::abort();
  // Success needs an upload with an acceptable length and a ready store.
  if (ok && (!acceptable || !r.is_ready)) std::abort();
  // Success always means a picture was published before the reply.
  if (ok != (r.published == QORN_PICTURE_JPEG || r.published == QORN_PICTURE_BMP)) std::abort();
  if (r.written_before_publish) std::abort();
  return 0;
}
