// Formatting of the callers' printf-style log messages (internal).
#pragma once

#include <cstdarg>
#include <cstddef>

namespace qorn::logging {

// vsnprintf, with the common conversions done here: integers (d i u o x X
// with the flags - + blank 0, width, precision and the lengths hh h l ll z
// j t), characters, non-null strings and %%. The C library's vsnprintf
// spends most of a log line's user-space work on setting up its stream;
// this does the same text in a fraction of that. Any other format (floating
// point, %p, %n, a null string, positional arguments, the # flag) is
// handed to vsnprintf whole, so the text is always what vsnprintf makes.
int format_text(char* buf, std::size_t size, const char* format, va_list args) noexcept;

}  // namespace qorn::logging
