// The event ring's layout rule, for its writers and its readers (internal;
// qornctl reads the ring with it too, so that the rule lives in one place).
//
// Eight files "qornEvent<1..8>.log" in the log directory take turns: the
// current file is appended to until it is full, then the next number
// (8 wraps to 1) becomes current and the one after that is deleted, so the
// ring shows its end as a gap: the current file is the one just before a
// missing one. Number 0 is a ninth name: the writers' current file while
// they find all eight present, and, with 1 to 7, a slot for saved debug
// logs; a rotation from it moves on to 1 as from 8.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>

namespace qorn::logging::ring {

inline constexpr int kRingFiles = 8;
// Numbers 0 to 8 have names; 1 to 8 are the ring.
inline constexpr int kNames = kRingFiles + 1;

// The number that follows n in the ring: 1 to 7 go up by one, 8 and 0
// both go to 1.
constexpr int next_number(int n) { return n % kRingFiles + 1; }

// A writer's position: index 0 to 7 is the file numbered index + 1, and -1
// (all eight present) the file numbered 0.
constexpr int number_of_index(int index) { return index + 1; }
constexpr int index_of_number(int n) { return n - 1; }

// How many rotations lead from one current file to another (0 to 7).
constexpr int rotations_between(int from, int to) {
  const int a = from == 0 ? kRingFiles : from;
  const int b = to == 0 ? kRingFiles : to;
  return (b - a + kRingFiles) % kRingFiles;
}

// The ring's numbers from the one after current around to current: oldest
// first, the current file last. From 0 that is 1 to 8, then 0.
struct Order {
  std::array<int, kNames> numbers{};
  int count = 0;
};
constexpr Order order_ending_at(int current) {
  Order order;
  for (int n = next_number(current); n != current && order.count < kRingFiles; n = next_number(n)) {
    order.numbers[order.count++] = n;
  }
  order.numbers[order.count++] = current;
  return order;
}

// The ring's files as found on disk, by number 0 to 8.
struct RingFiles {
  std::array<bool, kNames> exists{};
  std::array<timespec, kNames> mtime{};
};

// The current file for a reader that keeps no position of its own:
// - no ring file: 1, where the first event goes;
// - all eight: 0, the file the writers use while they find no gap;
// - otherwise an existing file whose successor is missing; when files went
//   missing in more than one place (removed by hand, or a saved debug log
//   filled a gap), the most recently modified of those, where the writers
//   carry on.
constexpr int current_file(const RingFiles& s) {
  int present = 0;
  for (int n = 1; n <= kRingFiles; ++n) present += s.exists[n] ? 1 : 0;
  if (present == 0) return 1;
  if (present == kRingFiles) return 0;
  auto newer = [](const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
  };
  int best = 0;
  for (int n = 1; n <= kRingFiles; ++n) {
    if (!s.exists[n] || s.exists[next_number(n)]) continue;
    if (best == 0 || newer(s.mtime[n], s.mtime[best])) best = n;
  }
  return best;
}

// "qornEvent<n>.log" and "/var/www/elog/qornEvent<n>.log" for n 0 to 8.
struct Name {
  char text[32] = {};
};
constexpr Name name_of(const char* dir, int n) {
  Name name;
  std::size_t len = 0;
  for (const char* parts[] = {dir, "qornEvent"}; const char* part : parts) {
    while (*part != '\0') name.text[len++] = *part++;
  }
  name.text[len++] = static_cast<char>('0' + n);
  for (const char* ext = ".log"; *ext != '\0';) name.text[len++] = *ext++;
  return name;
}
inline constexpr std::array<Name, kNames> kFileNames = [] {
  std::array<Name, kNames> names;
  for (int n = 0; n < kNames; ++n) names[n] = name_of("", n);
  return names;
}();
inline constexpr std::array<Name, kNames> kFilePaths = [] {
  std::array<Name, kNames> paths;
  for (int n = 0; n < kNames; ++n) paths[n] = name_of("/var/www/elog/", n);
  return paths;
}();
constexpr const char* file_name(int n) { return kFileNames[n].text; }
constexpr const char* file_path(int n) { return kFilePaths[n].text; }

static_assert(order_ending_at(3).count == 8 && order_ending_at(3).numbers[0] == 4 &&
              order_ending_at(3).numbers[7] == 3);
static_assert(order_ending_at(0).count == 9 && order_ending_at(0).numbers[7] == 8 &&
              order_ending_at(0).numbers[8] == 0);
static_assert(rotations_between(0, 1) == 1 && rotations_between(8, 1) == 1 && rotations_between(3, 2) == 7);

}  // namespace qorn::logging::ring
