// qornctl's commands that follow the device over time: watch and log.
// Both run until SIGINT or SIGTERM when they follow, and then end with 0.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qornctl.h"

namespace qorn::ctl {

// "100", "100ms", "2s" => the interval; a bare number is milliseconds.
// From 10 ms to 1 hour; nothing for anything else.
std::optional<std::chrono::milliseconds> parse_interval(std::string_view text);

// Reads the fields (each under its own lock, through the store's field
// access) every interval; prints each field's value at the start, then a
// line for every change seen.
int watch_fields(const std::vector<std::string>& names, std::chrono::milliseconds interval, bool as_json,
                 std::ostream& out, std::ostream& err);

struct LogOptions {
  bool follow = false;
  std::optional<std::string> since;  // 19-character stamp, see parse_since
  int min_severity = 0;              // 0: every line
  std::chrono::milliseconds interval{100};
};
// Prints the event-log ring, oldest line first; with follow, goes on with
// the lines the writers add.
int print_event_log(const LogOptions& options, std::ostream& out, std::ostream& err);

// Shared with the other commands (qornctl.cc).
void attach_store();
int fail(std::ostream& err, const std::string& message, int code = kExitFailure);
extern const char* const kNotSetUp;

}  // namespace qorn::ctl
