// The device's web stack as the tests and benchmarks run it: the shared
// store set up with the custom picture enabled, a picture service answering,
// and lighttpd from config/lighttpd.conf.in starting loadpicture itself.
// Everything runs inside the caller's qorn_sandbox; the programs come from
// the folder of the running executable (build/bin). No GoogleTest here, so
// that the benchmarks use it too.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace qorn::test {

class DeviceStack {
 public:
  struct Options {
    // "qornctl setup" and "qornctl set picture_enable 1", as the device's
    // set-up process leaves the store before the web server starts.
    bool set_up_store = true;
    // The picture service: a program of the build folder and its arguments
    // (empty: none). Its standard output goes to service_output(); it is
    // ready once it has said something on standard error.
    std::vector<std::string> service = {"picture_service"};
    // Appended to the web server's configuration; "@DIR@" becomes dir() and
    // "@BIN@" the build folder (a second responder, for instance).
    std::string extra_config;
  };

  DeviceStack() = default;
  DeviceStack(const DeviceStack&) = delete;
  DeviceStack& operator=(const DeviceStack&) = delete;
  ~DeviceStack() { stop(); }

  // Brings the stack up on a free loopback port. Gives an empty string, or
  // what did not start. Other tests may take the chosen port before the web
  // server binds it: a few ports are tried.
  std::string start(const Options& options);
  std::string start() { return start(Options{}); }
  // Ends the web server (and so the responder), then the service, and
  // removes dir(). Safe to call twice.
  void stop();

  int port() const { return port_; }
  // http://127.0.0.1:<port><path>
  std::string url(const std::string& path) const;
  // A private folder for this run: the web server's configuration, its
  // FastCGI socket, the service's output; the caller may keep files there.
  const std::string& dir() const { return dir_; }
  std::string service_output() const { return dir_ + "/service.out"; }
  // The web server's upload folder, where it keeps request bodies until
  // they are whole: dir()/uploads.
  std::string uploads_dir() const { return dir_ + "/uploads"; }
  pid_t web_server() const { return server_; }

  // The build folder's program of that name.
  static std::string program(const std::string& name);
  // A loopback port that no one listens on right now.
  static int free_port();
  // A connection to the loopback port, or an empty descriptor.
  static UniqueFd connect_to(int port);
  // The first process of this PID namespace whose name (as /proc shows it,
  // at most 15 characters) is comm, or -1.
  static pid_t find_process(const std::string& comm);

 private:
  std::string start_service(const std::vector<std::string>& argv);
  bool start_server(const std::string& config);

  std::string dir_;
  int port_ = -1;
  pid_t server_ = -1;
  pid_t service_ = -1;
};

}  // namespace qorn::test
