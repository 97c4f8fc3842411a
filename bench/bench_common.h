// Shared by the benchmark programs: the rows they report and the upload
// bodies they feed the responder.
//
// Every program prints its figures as tab-separated lines
//   ROW <figure> <ours> <floor> <unit> <better> <goal> [<ratio>]
// better: "lower" (times, sizes) or "higher" (rates); goal: a ratio such as
// "1.3", an absolute bound such as "<=2", "report", or "out-of-reach:<ratio>"
// for a goal that its floor makes unreachable (the row says so).
// scripts/bench turns them into one table.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "upload_request.h"

namespace qorn::bench {

// ratio: when given (> 0), the ratio to show instead of ours over floor,
// such as a median of paired ratios.
inline void print_row(const std::string& figure, double ours, double floor, const char* unit,
                      const char* better, const char* goal, double ratio = 0) {
  std::printf("ROW\t%s\t%.6g\t%.6g\t%s\t%s\t%s", figure.c_str(), ours, floor, unit, better, goal);
  if (ratio > 0) std::printf("\t%.6g", ratio);
  std::printf("\n");
  std::fflush(stdout);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median of slower[i] / faster[i] over samples taken back to back: load
// that drifts between rounds of a shared machine hits both of a pair alike.
inline double paired_ratio(const std::vector<double>& slower, const std::vector<double>& faster) {
  std::vector<double> r;
  for (std::size_t i = 0; i < slower.size() && i < faster.size(); ++i) {
    if (faster[i] > 0) r.push_back(slower[i] / faster[i]);
  }
  return median(r);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The largest body the responder takes.
inline constexpr std::size_t kMaxBody = upload::kBodyBufferSize;

struct Upload {
  std::string name;                   // as shown in the table
  std::function<std::string()> make;  // makes the whole multipart body
  std::string made = {};

  // Made at first use, so that a run of other figures does not pay for it.
  const std::string& body() {
    if (made.empty()) made = make();
    return made;
  }
};

// The system calls one log line needs, without the library: take the
// semaphore, open for appending (read access for the last byte), take the
// size (a full file starts again empty), read the last byte, write the
// line, close, release. The floor of the log-line figures.
void raw_log_line(int sem_id, const char* path, const std::string& line);

// A browser-like multipart body around one picture part.
std::string multipart(const std::string& content_type, const std::string& picture);
extern const char kBoundary[];

// A baseline 1920 x 1080 JPEG of about `size` bytes: header segments, the
// frame header, then entropy-coded bytes with 0xFF stuffed as real encoders
// do, and the image end.
std::string jpeg_picture(std::size_t size);
// A 24-bit 1920 x 1080 BMP (6,220,854 bytes).
std::string bmp_picture();
// The largest body the responder takes, shaped so that every scan runs to
// its end: no zero byte (the text search covers all of it), the frame
// header at the start and no image end, so the stored file is the rest of
// the body.
std::string worst_case_body();

}  // namespace qorn::bench
