// A small FastCGI client and a responder started on a Unix socket, to talk
// to loadpicture the way a web server does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qorn::test {

using FcgiParams = std::vector<std::pair<std::string, std::string>>;

// Sends one responder request (params, then body as standard input) and
// gives everything the application wrote to its standard output, or
// nullopt when the connection failed or no end-of-request came.
std::optional<std::string> fcgi_request(const std::string& socket_path, const FcgiParams& params,
                                        const std::string& body);

// Runs a program as a FastCGI application listening on a Unix socket (the
// listening socket as its standard input, as web servers hand it over).
// Its standard error goes to stderr_path when one is given.
class FcgiApp {
 public:
  explicit FcgiApp(const std::string& program, const std::string& stderr_path = {});
  ~FcgiApp();
  FcgiApp(const FcgiApp&) = delete;
  FcgiApp& operator=(const FcgiApp&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits, within limit, for the application to end by itself; gives its
  // raw wait status, or -1 (it is then killed).
  int wait_exit(std::chrono::milliseconds limit);

 private:
  std::string dir_;
  std::string socket_path_;
  pid_t pid_ = -1;
};

}  // namespace qorn::test
