// The log messages' own formatting: for every format, the same bytes and
// the same result as the C library's vsnprintf, also when the buffer cuts
// the text.
#include "log_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

// The formats below are data, not literals, in these two wrappers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

int ours(char* buf, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = qorn::logging::format_text(buf, size, format, args);
  va_end(args);
  return n;
}

int libc(char* buf, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, size, format, args);
  va_end(args);
  return n;
}

// Both into buffers of every size from 0 to past the whole text, which
// start out filled with a marker, so a byte written past the end shows.
template <class... Args>
void expect_same(const char* format, Args... args) {
  SCOPED_TRACE(format);
  // -1 for a format the library refuses ("trailing %"), which must stay so.
  const int whole = libc(nullptr, 0, format, args...);
  const auto w = static_cast<std::size_t>(whole < 0 ? 0 : whole);
  const std::size_t cap = w + 16;
  for (std::size_t size = 0; size <= cap; ++size) {
    std::string got(cap, '#');
    std::string want(cap, '#');
    EXPECT_EQ(libc(want.data(), size, format, args...), ours(got.data(), size, format, args...))
        << "size " << size;
    EXPECT_EQ(want, got) << "size " << size;
  }
}

#pragma GCC diagnostic pop

TEST(LogFormat, IntegersMatchTheLibrary) {
  expect_same("bench event %06d", 42);
  expect_same("%d|%i|%u|%o|%x|%X", -17, 0, 4000000000u, 8u, 255u, 48879u);
  expect_same("[%5d][%-5d][%05d][%+d][% d][%+ d][% 05d]", 42, 42, -42, 7, 7, 0, -3);
  expect_same("[%.3d][%.0d][%5.0d][%-8.3x][%08.3d][%.5u][%010u]", 7, 0, 0, 0xabu, -5, 0u, 123u);
  expect_same("[%*d][%-*d][%*d][%.*d][%.*d]", 6, 1, 6, 2, -6, 3, 4, 5, -1, 6);
  expect_same("[%+u][% x][%+o]", 5u, 6u, 7u);  // sign flags leave unsigned alone
  expect_same("[%hhd][%hhu][%hd][%hu][%hhx]", 300, 300, 70000, 70000, -1);
  expect_same("[%ld][%lu][%lld][%llx][%lo]", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX, 01234567l);
  expect_same("[%zd][%zu][%jd][%ju][%td][%tu]", static_cast<ssize_t>(-9), SIZE_MAX, INTMAX_MIN, UINTMAX_MAX,
              static_cast<ptrdiff_t>(-1), static_cast<ptrdiff_t>(-1));
  expect_same("[%d][%d]", INT_MIN, INT_MAX);
}

TEST(LogFormat, TextAndCharactersMatchTheLibrary) {
  expect_same("no conversions at all");
  expect_same("");
  expect_same("100%% sure, %s%%", "quite");
  expect_same("[%s][%10s][%-10s][%.2s][%8.3s][%-8.0s][%.10s]", "abc", "abc", "abc", "abc", "abcdef", "x",
              "abc");
  expect_same("[%*s][%-*s][%.*s][%.*s]", 5, "ab", 5, "ab", 1, "ab", -1, "ab");
  expect_same("[%c][%3c][%-3c]", 'a', 'b', 'c');
  expect_same("[%c]after", 0);  // a NUL in the middle is kept, and counted
}

// What is not done here goes to the library whole: the text and the result
// are still the library's, also after conversions already made.
TEST(LogFormat, OtherFormatsGoToTheLibrary) {
  expect_same("%d %s %.3f %d", 1, "two", 3.25, 4);
  expect_same("%d %s", 5, static_cast<const char*>(nullptr));
  expect_same("%#x %#o %p", 255u, 8u, static_cast<void*>(nullptr));
  expect_same("%2$s %1$s", "one", "two");
  expect_same("%05s|%+c|%.2c|%lc|%ls|%5%|%Lf", "ab", 'x', 'y', static_cast<wint_t>('z'), L"w", 1.5L);
  expect_same("%e %g %a %E", 1e10, 0.5, 1.0, 2e-5);
  expect_same("trailing %");
  expect_same("%5000d", 1);
}

}  // namespace
