/*
 * Decides whether a request may upload a picture, and carries an accepted one through to
 * publication and the reply. serve_request checks path, Host, Origin and announced length in that
 * order, and the first failure skips the rest. receive_and_store then reads the body, stores the
 * picture and publishes it. Host and Origin are both split by parse_authority, so they are
 * compared by the same rules. Either way control returns to serve_request, which sends the one
 * reply.
 */
#include "upload_request.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "picture_upload.h"

namespace qorn::upload {
namespace {

void reply(RequestIo& io, bool success) noexcept {
  io.write_text(success ? kSuccessStatus : kFailureStatus);
  io.write_text(kContentType);
  io.write_text(success ? kSuccessBody : kFailureBody);
}

// The body's fate after the length checks: false when nothing was stored.
bool receive_and_store(RequestIo& io, Publisher& publisher, std::size_t announced) noexcept {
  // Asked before a buffer is allocated or a byte read, so a refusal here leaves the stored picture
  // untouched.
  if (!publisher.ready()) return false;
  // Not cleared: only the received bytes are ever read.
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kBodyBufferSize]);
  if (!buffer) return false;
  const std::size_t received = announced ? io.read_body(buffer.get(), announced) : 0;
  // The smaller count wins: after a short read the uninitialised rest of the buffer stays outside
  // the length passed on.
  const int type = store_custom_picture(buffer.get(), received < announced ? received : announced);
  if (type == QORN_PICTURE_NONE) return false;
  publisher.publish(type);
  return true;
}

// host[:port] split and checked; the port is left empty when not given.
struct Authority {
  std::string_view host;
  std::string_view port;
};

bool is_host_char(char c) noexcept {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Brackets stay part of the host: "[::1]:80" gives host "[::1]" and port "80". Text left over
// after the host must be a port, so "device/" gives nullopt.
std::optional<Authority> parse_authority(std::string_view text) noexcept {
  Authority a;
  std::size_t host_end = 0;
  if (!text.empty() && text.front() == '[') {  // IPv6 literal
    host_end = text.find(']');
    if (host_end == std::string_view::npos) return std::nullopt;
    ++host_end;
    for (char c : text.substr(1, host_end - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    }
  } else {
    while (host_end < text.size() && is_host_char(text[host_end])) ++host_end;
  }
  a.host = text.substr(0, host_end);
  if (a.host.empty()) return std::nullopt;
  const std::string_view rest = text.substr(host_end);
  if (rest.empty()) return a;
  // A colon with one to five digits, so port_number's result is at most 99999 and cannot overflow;
  // a bare colon is refused.
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
  a.port = rest.substr(1);
  for (char c : a.port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return a;
}

unsigned port_number(std::string_view port, std::string_view scheme) noexcept {
  if (port.empty()) return scheme == "https" ? 443 : 80;
  unsigned n = 0;
  for (char c : port) n = n * 10 + static_cast<unsigned>(c - '0');
  return n;
}

bool same_host(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool is_ip_literal(std::string_view host) noexcept {
  // inet_pton needs a terminated string, which a view does not promise; the size check below
  // leaves room for the terminator.
  char text[INET6_ADDRSTRLEN + 2];
  if (host.size() >= sizeof text) return false;
  unsigned char address[sizeof(in6_addr)];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    std::memcpy(text, host.data(), host.size());
    text[host.size()] = '\0';
    return ::inet_pton(AF_INET6, text, address) == 1;
  }
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = '\0';
  return ::inet_pton(AF_INET, text, address) == 1;
}

// The machine's own names: its host name, and that name under ".local"
// (multicast DNS).
bool is_own_name(std::string_view host) noexcept {
  // The last byte is kept out of gethostname's reach and stays zero, so even a truncated name is
  // terminated.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return false;
  const std::string_view own = name;
  constexpr std::string_view kLocal = ".local";
  if (same_host(host, own)) return true;
  // The length comparison must come first: it keeps both substr calls within host.
  return host.size() == own.size() + kLocal.size() && same_host(host.substr(0, own.size()), own) &&
         same_host(host.substr(own.size()), kLocal);
}

}  // namespace

bool host_allowed(const char* host) noexcept {
  if (!host) return true;
  const auto own = parse_authority(host);
  if (!own) return false;
  return is_ip_literal(own->host) || same_host(own->host, "localhost") || is_own_name(own->host);
}

bool origin_allowed(const char* origin, const char* host) noexcept {
  if (!origin) return true;
  if (!host) return false;
  const std::string_view text = origin;
  // Only a web page's origin can name the device's own site.
  const std::size_t separator = text.find("://");
  const std::string_view scheme = text.substr(0, separator);
  // "null" has no "://" and stops here; without a separator, scheme holds the whole text.
  if (separator == std::string_view::npos || (scheme != "http" && scheme != "https")) return false;
  const auto from = parse_authority(text.substr(separator + 3));
  const auto own = parse_authority(host);
  return from && own && same_host(from->host, own->host) &&
         port_number(from->port, scheme) == port_number(own->port, scheme);
}

// A number beyond 64 bits is clamped to the largest or smallest value; serve_request finds either
// too large.
std::int64_t parse_content_length(const char* text) noexcept { return std::strtoll(text, nullptr, 10); }

bool serve_request(RequestIo& io, Publisher& publisher) noexcept {
  // Anything but an upload touches nothing and is refused.
  const char* uri = io.param("REQUEST_URI");
  const char* host = io.param("HTTP_HOST");
  bool success = uri && std::strcmp(uri, kUploadPath) == 0 && host_allowed(host) &&
                 origin_allowed(io.param("HTTP_ORIGIN"), host);
  if (success) {
    const char* length_text = io.param("CONTENT_LENGTH");
    // Compared unsigned, so every negative length counts as too large.
    const auto announced = length_text ? static_cast<std::uint64_t>(parse_content_length(length_text)) : 0;
    success = length_text && announced <= kBodyBufferSize &&
              receive_and_store(io, publisher, static_cast<std::size_t>(announced));
  }
  reply(io, success);
  return success;
}

}  // namespace qorn::upload
