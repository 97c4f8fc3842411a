// One request of the upload endpoint, apart from the FastCGI transport, so
// that the same logic serves the responder, its tests and the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qorn::upload {

inline constexpr char kUploadPath[] = "/cgi/loadpicture.cgi";
// 10 MiB plus 512 bytes: the body buffer, and so the largest body accepted.
inline constexpr std::size_t kBodyBufferSize = 0xA00200;
static_assert(kBodyBufferSize == 10'486'272);

inline constexpr char kSuccessStatus[] = "STATUS: 200\r\n";
inline constexpr char kFailureStatus[] = "STATUS: 400\r\n";
inline constexpr char kContentType[] = "Content-Type: text/plain; charset=UTF-8\n\n";
inline constexpr char kSuccessBody[] = "{\"STATUS\":\"OK\",\n";
inline constexpr char kFailureBody[] = "{\"STATUS\":\"301\",\n";

// The current request as the transport presents it.
class RequestIo {
 public:
  virtual ~RequestIo() = default;
  // A request variable, or null when the request does not carry it.
  virtual const char* param(const char* name) = 0;
  // Reads up to size body bytes in one call; gives the count delivered.
  virtual std::size_t read_body(unsigned char* buffer, std::size_t size) = 0;
  virtual void write_text(const char* text) = 0;
};

// What happens to a stored picture before the success reply.
class Publisher {
 public:
  virtual ~Publisher() = default;
  // False when the shared records needed to announce a picture are missing;
  // the upload is then refused before anything is stored.
  virtual bool ready() = 0;
  virtual void publish(int type) = 0;
};

// CONTENT_LENGTH converted as strtol does (white space, one sign, digits up
// to the first other character; no digits gives 0).
std::int64_t parse_content_length(const char* text) noexcept;

// Whether a request may upload, judged by its Origin and Host headers
// (HTTP_ORIGIN, HTTP_HOST; null when absent). A browser names the site of
// the page that sent a form in Origin; an upload from another site's page
// must not replace the device's picture. Allowed: no Origin at all (curl,
// the device's own tools), or an Origin "http[s]://host[:port]" naming the
// same host (letter case aside) and port (a missing one being the scheme's
// default) as Host. Refused: any other Origin, "null", a malformed one, or
// an Origin with no Host to compare it with.
//   (none, any)                              => allowed
//   ("http://10.0.0.5:8080", "10.0.0.5:8080") => allowed
//   ("http://Device", "device:80")           => allowed
//   ("http://10.0.0.5:8081", "10.0.0.5:8080") => refused
//   ("null", "10.0.0.5")                     => refused
bool origin_allowed(const char* origin, const char* host) noexcept;

// Whether a request's Host header (HTTP_HOST, null when absent) names the
// device by one of its own names. A page of another site that makes its
// own name resolve to the device's address (DNS rebinding) posts with
// Origin and Host both naming that site, which the Origin rule cannot
// tell from the device's own page; the device is never reached by such a
// name. Allowed, each with or without ":port": an IP address literal (IPv4,
// or IPv6 in brackets), "localhost", the machine's host name, and that name
// under ".local" (letter case aside). No Host at all (HTTP/1.0 clients) is
// allowed as well; an empty or malformed one is refused. With the host
// name "device":
//   "10.0.0.5:8080", "[::1]", "LOCALHOST", "device", "device.local:80" => allowed
//   "evil.example:18080", "device.evil.example", "device.lan", "::1" => refused
bool host_allowed(const char* host) noexcept;

// Serves one request and writes exactly one reply. Gives true for success.
bool serve_request(RequestIo& io, Publisher& publisher) noexcept;

}  // namespace qorn::upload
