// A one-way pipe between a test and its forked helpers: a byte on the pipe
// says "I got here"; the reader waits for it with a bound.
#pragma once

#include <poll.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace qorn::test {

class PipeSignal {
 public:
  PipeSignal() {
    int fds[2];
    if (::pipe(fds) == 0) {
      read_ = UniqueFd(fds[0]);
      write_ = UniqueFd(fds[1]);
    }
  }
  bool ok() const { return read_ && write_; }
  void send(char c = 'x') const { [[maybe_unused]] ssize_t n = ::write(write_.get(), &c, 1); }
  // True when a byte arrived within timeout_ms; stores it in *out.
  bool wait(int timeout_ms, char* out = nullptr) const {
    struct pollfd p {
      read_.get(), POLLIN, 0
    };
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    char c = 0;
    if (::read(read_.get(), &c, 1) != 1) return false;
    if (out) *out = c;
    return true;
  }

 private:
  UniqueFd read_;
  UniqueFd write_;
};

}  // namespace qorn::test
