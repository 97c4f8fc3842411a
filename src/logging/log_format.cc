/*
 * Formats printf-style text into a bounded buffer, doing the common directives itself and leaving
 * the rest to vsnprintf. format_text hands a copy of the argument list to format_common, which
 * copies plain text and parses each directive into a Directive. It then fetches the argument at
 * its promoted type and appends the result to an Out. When something unsupported turns up,
 * format_common gives up midway and format_text starts over with vsnprintf on the untouched list.
 * Both routes return the full length the text needs, even when the buffer held only part of it.
 */
#include "log_format.h"

#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace qorn::logging {

namespace {

// Where the text goes: bytes past size - 1 are only counted, as vsnprintf
// counts what it could not store.
struct Out {
  // With size 0 nothing is stored, so buf is not touched then.
  char* buf;
  std::size_t size;
  std::size_t len = 0;

  void put(const char* p, std::size_t n) noexcept {
    if (n == 0) return;
    // Tested as a sum because size - 1 - len is unsigned and would wrap once len has passed the
    // end or size is 0. With size 8, len 5 and n 4, room is 2: two bytes are stored and len
    // becomes 9, so later calls store nothing and only count.
    if (len + 1 < size) {
      const std::size_t room = size - 1 - len;
      std::memcpy(buf + len, p, n < room ? n : room);
    }
    len += n;
  }
  void pad(char c, std::size_t n) noexcept {
    if (n == 0) return;
    if (len + 1 < size) {
      const std::size_t room = size - 1 - len;
      std::memset(buf + len, c, n < room ? n : room);
    }
    len += n;
  }
};

// Widths and precisions past this go to vsnprintf, which knows their limits.
constexpr int kMaxField = 4096;

enum class Length { kNone, kChar, kShort, kLong, kLongLong, kSize, kMax, kPtrdiff };

// One parsed directive. width is never negative: a negative "*" argument is turned into minus and
// its magnitude.
struct Directive {
  bool minus = false;
  bool plus = false;
  bool blank = false;
  bool zero = false;
  int width = 0;
  int precision = -1;  // none
  Length length = Length::kNone;
};

// Reads a decimal field at *p; false when it is too large for this path or
// is an argument position ("%1$d").
bool read_number(const char** p, int* value) noexcept {
  int v = 0;
  while (**p >= '0' && **p <= '9') {
    v = v * 10 + (**p - '0');
    // Checked after each digit, so v is at most 4096 before the next multiplication and cannot
    // overflow an int however many digits follow.
    if (v > kMaxField) return false;
    ++*p;
  }
  *value = v;
  // No digits at all is a success with value 0, which is what a missing width ("%d") and a bare
  // point ("%.d") need.
  return **p != '$';
}

void put_padded(Out& out, const Directive& directive, const char* text, std::size_t n) noexcept {
  const std::size_t width = static_cast<std::size_t>(directive.width);
  // Compared before subtracting, since the unsigned difference would wrap for text longer than the
  // field. Such text is put whole; a width never cuts.
  const std::size_t fill = width > n ? width - n : 0;
  if (!directive.minus) out.pad(' ', fill);
  out.put(text, n);
  if (directive.minus) out.pad(' ', fill);
}

void put_integer(Out& out, const Directive& directive, char conversion, bool negative,
                 unsigned long long magnitude) noexcept {
  const unsigned base = conversion == 'o' ? 8 : (conversion == 'x' || conversion == 'X') ? 16 : 10;
  const char* digit_chars = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  char digits[24];  // 22 octal digits at most
  std::size_t n = 0;
  if (base == 10) {
    // A constant divisor: the compiler turns the division into a multiply.
    while (magnitude != 0) {
      // Digits come out lowest first, so the array is filled from its end and the last n bytes
      // read in order. A magnitude of 0 leaves n at 0, and the minimum digit count below decides
      // whether a zero appears.
      digits[sizeof digits - 1 - n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    }
  } else {
    while (magnitude != 0) {
      digits[sizeof digits - 1 - n++] = digit_chars[magnitude % base];
      magnitude /= base;
    }
  }
  // Without a precision a zero still shows one digit; with precision 0 it
  // shows none.
  const std::size_t min_digits = directive.precision < 0 ? 1 : static_cast<std::size_t>(directive.precision);
  // For "%.5d" with 42, min_digits is 5 and n is 2, so three zeros go in front: 00042.
  std::size_t zeros = min_digits > n ? min_digits - n : 0;

  const bool is_signed = conversion == 'd' || conversion == 'i';
  char sign = '\0';
  if (negative) {
    sign = '-';
  } else if (is_signed && directive.plus) {
    sign = '+';
  } else if (is_signed && directive.blank) {
    sign = ' ';
  }
  const std::size_t body = (sign ? 1 : 0) + zeros + n;
  const std::size_t width = static_cast<std::size_t>(directive.width);
  std::size_t fill = width > body ? width - body : 0;
  // The 0 flag pads with zeros after the sign, unless a precision is given
  // or the text is left-justified.
  if (directive.zero && !directive.minus && directive.precision < 0) {
    // For "%06d" with -42, body is 3 and fill is 3; the fill moves into zeros and the result is
    // -00042, not blanks before the sign.
    zeros += fill;
    fill = 0;
  }
  if (!directive.minus) out.pad(' ', fill);
  if (sign) out.put(&sign, 1);
  out.pad('0', zeros);
  out.put(digits + sizeof digits - n, n);
  if (directive.minus) out.pad(' ', fill);
}

// The signed argument of a d or i conversion, widened.
// Each length takes its own type from the list, as printf does. On a 64-bit
// system several of them are one type, so some branches read alike.
// NOLINTBEGIN(bugprone-branch-clone)
long long signed_arg(Length length, va_list& args) noexcept {
  // args is a reference so that each va_arg moves the caller's list on to the next argument. char
  // and short arrive promoted to int, so they are read as int and then narrowed: "%hhd" with 300
  // shows 44.
  switch (length) {
    case Length::kChar:
      return static_cast<signed char>(va_arg(args, int));
    case Length::kShort:
      return static_cast<short>(va_arg(args, int));
    case Length::kLong:
      return va_arg(args, long);
    case Length::kLongLong:
      return va_arg(args, long long);
    case Length::kSize:
      return va_arg(args, ssize_t);
    case Length::kMax:
      return va_arg(args, intmax_t);
    case Length::kPtrdiff:
      return va_arg(args, ptrdiff_t);
    case Length::kNone:
      break;
  }
  return va_arg(args, int);
}

// The value is widened from an unsigned type of its own length, so no sign bits spread into the
// result: "%hhx" with -1 shows ff.
unsigned long long unsigned_arg(Length length, va_list& args) noexcept {
  switch (length) {
    case Length::kChar:
      return static_cast<unsigned char>(va_arg(args, unsigned));
    case Length::kShort:
      return static_cast<unsigned short>(va_arg(args, unsigned));
    case Length::kLong:
      return va_arg(args, unsigned long);
    case Length::kLongLong:
      return va_arg(args, unsigned long long);
    case Length::kSize:
      return va_arg(args, size_t);
    case Length::kMax:
      return va_arg(args, uintmax_t);
    case Length::kPtrdiff:
      // Read as the signed type that "t" names, then converted at the same width before widening.
      return static_cast<std::make_unsigned_t<ptrdiff_t>>(va_arg(args, ptrdiff_t));
    case Length::kNone:
      break;
  }
  return va_arg(args, unsigned);
}

// NOLINTEND(bugprone-branch-clone)

// Formats all of format into out; false, with out left unfinished, at the
// first thing this path does not do.
bool format_common(Out& out, const char* format, va_list& args) noexcept {
  // args is consumed along the way, also when the result is false, so a caller that wants to
  // format again needs its own unread list.
  const char* p = format;
  for (;;) {
    const char* percent = std::strchr(p, '%');
    if (!percent) {
      out.put(p, std::strlen(p));
      return true;
    }
    out.put(p, static_cast<std::size_t>(percent - p));
    p = percent + 1;
    if (*p == '%') {
      out.put("%", 1);
      ++p;
      continue;
    }

    Directive directive;
    // Flags may come in any order and repeat. Zeros here are flags, so in "%08d" the 0 sets zero
    // and the width read next is 8. An unlisted flag such as "#" ends the loop and is refused as
    // an unknown conversion below.
    for (;; ++p) {
      if (*p == '-') {
        directive.minus = true;
      } else if (*p == '+') {
        directive.plus = true;
      } else if (*p == ' ') {
        directive.blank = true;
      } else if (*p == '0') {
        directive.zero = true;
      } else {
        break;
      }
    }
    if (*p == '*') {
      ++p;
      if (*p >= '0' && *p <= '9') return false;  // "*1$"
      int w = va_arg(args, int);
      if (w < 0) {
        // The range is checked before the sign is turned, because negating INT_MIN would overflow.
        if (w < -kMaxField) return false;
        directive.minus = true;
        w = -w;
      }
      if (w > kMaxField) return false;
      directive.width = w;
    } else if (!read_number(&p, &directive.width)) {
      return false;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        ++p;
        if (*p >= '0' && *p <= '9') return false;
        const int prec = va_arg(args, int);
        if (prec > kMaxField) return false;
        // A negative precision argument counts as none given, so "%.*d" with -1 and 0 still shows
        // one digit.
        directive.precision = prec < 0 ? -1 : prec;
      } else if (!read_number(&p, &directive.precision)) {
        return false;
      }
    }
    switch (*p) {
      case 'h':
        ++p;
        // The comma expression steps over the second h before giving the length, so p stands on
        // the conversion either way.
        directive.length = *p == 'h' ? (++p, Length::kChar) : Length::kShort;
        break;
      case 'l':
        ++p;
        directive.length = *p == 'l' ? (++p, Length::kLongLong) : Length::kLong;
        break;
      case 'z':
        ++p;
        directive.length = Length::kSize;
        break;
      case 'j':
        ++p;
        directive.length = Length::kMax;
        break;
      case 't':
        ++p;
        directive.length = Length::kPtrdiff;
        break;
      default:
        break;
    }

    // When the format ends inside a directive this reads the terminator and moves p past it; the
    // default case returns before p is read again.
    const char conversion = *p++;
    switch (conversion) {
      case 'd':
      case 'i': {
        const long long v = signed_arg(directive.length, args);
        // Negated as unsigned, because the lowest long long has no positive counterpart: it gives
        // 9223372036854775808 here without signed overflow.
        const unsigned long long magnitude =
            v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        put_integer(out, directive, conversion, v < 0, magnitude);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        put_integer(out, directive, conversion, false, unsigned_arg(directive.length, args));
        break;
      case 'c': {
        // Flags that have no plain meaning for a character, and "%lc" with its wide argument, are
        // left to vsnprintf.
        if (directive.length != Length::kNone || directive.zero || directive.plus || directive.blank ||
            directive.precision >= 0)
          return false;
        const char c = static_cast<char>(static_cast<unsigned char>(va_arg(args, int)));
        put_padded(out, directive, &c, 1);
        break;
      }
      case 's': {
        if (directive.length != Length::kNone || directive.zero || directive.plus || directive.blank)
          return false;
        const char* s = va_arg(args, const char*);
        // What a null string shows is left to the library.
        if (!s) return false;
        // With a precision the string need not be terminated: "%.3s" looks at three bytes at most.
        const std::size_t n = directive.precision < 0
                                  ? std::strlen(s)
                                  : ::strnlen(s, static_cast<std::size_t>(directive.precision));
        put_padded(out, directive, s, n);
        break;
      }
      default:
        return false;
    }
  }
}

}  // namespace

// args itself stays unread until the fallback, which therefore begins at the first argument and
// writes over the partial text from the start of buf.
int format_text(char* buf, std::size_t size, const char* format, va_list args) noexcept {
  va_list mine;
  va_copy(mine, args);
  Out out{buf, size};
  const bool done = format_common(out, format, mine);
  va_end(mine);
  // A length beyond INT_MAX cannot be returned as an int, so that case goes to vsnprintf too, and
  // its result stands.
  if (!done || out.len > INT_MAX) return std::vsnprintf(buf, size, format, args);
  // With size 8, a len of 5 ends the text at buf[5], and a len of 9 ends it at buf[7]. A returned
  // value of size or more thus tells the caller that the text was cut.
  if (size > 0) buf[out.len < size ? out.len : size - 1] = '\0';
  return static_cast<int>(out.len);
}

}  // namespace qorn::logging
