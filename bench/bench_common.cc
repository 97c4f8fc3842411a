/*
 * Builds the upload bodies for the benchmarks and writes a log line with bare system calls. The
 * picture makers append binary fields through the byte-order helpers, and multipart wraps a
 * picture between boundary lines. worst_case_body wraps a bare header first, then reopens that
 * body to fill it. Random bytes come from fixed seeds, so they repeat from run to run.
 */
#include "bench_common.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <random>

namespace qorn::bench {

const char kBoundary[] = "----WebKitFormBoundaryq7Xa2bBench";

void raw_log_line(int sem_id, const char* path, const std::string& line) {
  // SEM_UNDO has the kernel reverse the take if the process dies holding the semaphore, so other
  // writers are not left blocked.
  struct sembuf take {
    0, -1, SEM_UNDO
  };
  struct sembuf give {
    0, +1, SEM_UNDO
  };
  ::semop(sem_id, &take, 1);
  int fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  struct stat st {};
  ::fstat(fd, &st);
  // The size is tested before the write, so a file of 4194303 bytes still gets its line and passes
  // the limit.
  if (st.st_size >= 4194304) {
    ::ftruncate(fd, 0);
    st.st_size = 0;
  }
  // The torn-line repair: a file whose last byte is not a newline gets one
  // before the line.
  char last = '\n';
  if (st.st_size > 0) ::pread(fd, &last, 1, st.st_size - 1);
  if (last == '\n') {
    ::write(fd, line.data(), line.size());
  } else {
    ::write(fd, ("\n" + line).data(), line.size() + 1);
  }
  ::close(fd);
  ::semop(sem_id, &give, 1);
}

std::string multipart(const std::string& content_type, const std::string& picture) {
  // Content-Type stays the last header: scan_floor in micro_bench expects the picture 4 bytes
  // after the type.
  std::string body = std::string("--") + kBoundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"picture\"\r\n"
                     "Content-Type: " +
                     content_type + "\r\n\r\n";
  body += picture;
  body += std::string("\r\n--") + kBoundary + "--\r\n";
  return body;
}

namespace {

void put_be16(std::string& s, unsigned v) {
  s += static_cast<char>((v >> 8) & 0xFF);
  s += static_cast<char>(v & 0xFF);
}

void put_le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_le16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}

}  // namespace

std::string jpeg_picture(std::size_t size) {
  // The explicit lengths keep the zero bytes, at which a plain literal would end.
  std::string j("\xFF\xD8\xFF\xE0", 4);
  j += std::string("\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 16);
  // Quantisation table segment: 67 bytes of length and values.
  j += std::string("\xFF\xDB\x00\x43\x00", 5);
  for (int i = 0; i < 64; ++i) j += static_cast<char>(1 + i % 50);
  j += std::string("\xFF\xC0\x00\x11\x08", 5);
  put_be16(j, 1080);
  put_be16(j, 1920);
  j += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  j += std::string("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 14);
  std::mt19937 rng(42);
  // Headers take 122 bytes and the end marker 2. The result has size bytes, or size + 1 when a
  // stuffed pair overshoots; a size below 124 still gives 124.
  while (j.size() + 2 < size) {
    const auto b = static_cast<unsigned char>(rng());
    j += static_cast<char>(b);
    if (b == 0xFF) j += '\0';  // byte stuffing
  }
  j += "\xFF\xD9";
  return j;
}

std::string bmp_picture() {
  constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kHeaders = 54;
  constexpr std::uint32_t kPixels = kWidth * kHeight * 3;
  std::string b = "BM";
  put_le32(b, kHeaders + kPixels);
  put_le32(b, 0);
  put_le32(b, kHeaders);
  put_le32(b, 40);
  put_le32(b, kWidth);
  put_le32(b, kHeight);
  put_le16(b, 1);
  put_le16(b, 24);
  put_le32(b, 0);
  put_le32(b, kPixels);
  put_le32(b, 2835);
  put_le32(b, 2835);
  put_le32(b, 0);
  put_le32(b, 0);
  b.reserve(kHeaders + kPixels);
  // A row is 1920 * 3 = 5760 bytes, a multiple of 4, so it needs no padding.
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      b += static_cast<char>(x & 0xFF);
      b += static_cast<char>(y & 0xFF);
      b += static_cast<char>((x + y) & 0xFF);
    }
  }
  return b;
}

std::string worst_case_body() {
  // No zero byte anywhere: the frame header's length bytes are non-zero too
  // (the check reads only the size fields).
  std::string picture("\xFF\xD8\xFF\xC0\x01\x11\x08", 7);
  put_be16(picture, 1080);
  put_be16(picture, 1920);
  std::string body = multipart("image/jpeg", picture);
  const std::string trailer = std::string("\r\n--") + kBoundary + "--\r\n";
  // Cuts the closing boundary so that the filler continues the picture; trailer must match what
  // multipart appends.
  body.resize(body.size() - trailer.size());
  std::mt19937 rng(7);
  body.reserve(kMaxBody);
  while (body.size() < kMaxBody - trailer.size()) {
    // 1..0xFE: neither a zero byte nor a marker.
    body += static_cast<char>(1 + rng() % 0xFE);
  }
  body += trailer;
  return body;
}

}  // namespace qorn::bench
