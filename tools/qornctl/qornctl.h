// qornctl: set-up and inspection of the device's shared store and queues.
//
//   qornctl setup                      what the set-up process does at boot;
//                                      factory values into a newly created store
//   qornctl factory-reset              factory values into last memory
//   qornctl get FIELD                  one field, by its accessor name
//   qornctl set FIELD VALUE            one field, under its lock
//   qornctl dump [RECORD]              every named field with offset and value
//   qornctl queues                     the nine queues and what waits in them
//   qornctl objects [--user USER]      every fixed-key segment, lock set and
//                                      queue: creator, owner, mode, size;
//                                      flags what is not USER's (default:
//                                      the user qornctl runs as) or not the
//                                      record's size
//   qornctl watch FIELD...             a line per change of the fields, until Ctrl-C
//   qornctl log [--follow]             the event-log ring, oldest line first
//   --json                             machine-readable output (get, dump, queues,
//                                      objects, watch)
//
// Exit codes: 0 success, 1 failure, 2 usage (unknown command, field or
// option, value out of range).
#pragma once

#include <sys/types.h>

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "shm_text.h"

namespace qorn::ctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

int run(int argc, char** argv, std::ostream& out, std::ostream& err);

// Printable form of stored bytes: printable ASCII as is, a backslash doubled,
// anything else as \xNN.   "ab\x01" => "ab\\x01",  "a\\b" => "a\\\\b"
std::string escape_text(std::string_view raw);

// A log line fit for a terminal: every control character (C0 but tab, DEL,
// and the C1 controls U+0080 to U+009F) and every byte that is not part of
// well-formed UTF-8 (a raw 0x9B among them) as \xNN; the rest as written.
//   "caf\xc3\xa9" => as is,  "\xc2\x9b" => "\\xc2\\x9b",  "\x9b" => "\\x9b"
std::string terminal_line(std::string_view raw);

// "65534" or a user name => the uid; nothing for an unknown name.
std::optional<uid_t> parse_user(std::string_view text);

// Why text is not a value the field can hold, or nothing when it is.
std::optional<std::string> value_error(const shm::FieldRow& row, std::string_view text);

}  // namespace qorn::ctl
