// qornctl: set-up and inspection of the device's shared store and queues.
//
//   qornctl setup                      what the set-up process does at boot;
//                                      factory values into a newly created store
//   qornctl factory-reset              factory values into last memory
//   qornctl get FIELD                  one field, by its accessor name
//   qornctl set FIELD VALUE            one field, under its lock
//   qornctl dump [RECORD]              every named field with offset and value
//   qornctl queues                     the nine queues and what waits in them
//   qornctl watch FIELD...             a line per change of the fields, until Ctrl-C
//   qornctl log [--follow]             the event-log ring, oldest line first
//   --json                             machine-readable output (get, dump, queues, watch)
//
// Exit codes: 0 success, 1 failure, 2 usage (unknown command, field or
// option, value out of range).
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "shm_fields.h"

namespace qorn::ctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

int run(int argc, char** argv, std::ostream& out, std::ostream& err);

// Printable form of stored bytes: printable ASCII as is, a backslash doubled,
// anything else as \xNN.   "ab\x01" => "ab\\x01",  "a\\b" => "a\\\\b"
std::string escape_text(std::string_view raw);

// Why text is not a value the field can hold, or nothing when it is.
std::optional<std::string> value_error(const shm::FieldRow& row, std::string_view text);

// What a field accepts, for messages: "an integer from 0 to 255", ...
std::string value_form(const shm::FieldRow& row);

}  // namespace qorn::ctl
