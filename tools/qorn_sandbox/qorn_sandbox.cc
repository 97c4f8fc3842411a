// qorn_sandbox: runs a command in private namespaces that stand in for a
// device.
//
// The device's keys and paths are fixed constants, so instead of moving
// them for tests, every test (and the developer sandbox) runs where those
// constants name private objects:
//   - an IPC namespace: System V segments, semaphores and queues of its own;
//   - a mount namespace with /var/www, /qorn and /dev/shm (POSIX named
//     semaphores) replaced by a fresh tmpfs, or bound to given folders;
//   - a PID namespace, so that nothing the command starts outlives it.
// As root the namespaces are made directly; otherwise a user namespace that
// maps the caller to root comes first.
//
//   qorn_sandbox [--www DIR] [--qorn DIR] [--] COMMAND [ARG...]
//
// The exit status is the command's (128 + signal when it was killed).

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/process.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "qorn_sandbox: %s: %s\n", what, std::strerror(errno));
  std::_Exit(125);
}

void write_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die(path);
  ::close(fd);
}

void enter_namespaces() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  int flags = CLONE_NEWIPC | CLONE_NEWNS | CLONE_NEWPID;
  if (uid != 0) flags |= CLONE_NEWUSER;
  if (::unshare(flags) != 0) die("unshare");
  if (uid != 0) {
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  // Nothing mounted here may reach the host's mount table.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make / private");
}

void cover(const char* target, const char* source) {
  if (source) {
    if (::mount(source, target, nullptr, MS_BIND, nullptr) != 0) die(target);
  } else if (::mount("tmpfs", target, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    die(target);
  }
}

// Runs in the new PID namespace as its init: mounts, starts the command and
// reaps every orphan until the command ends.
[[noreturn]] void run_as_init(const char* www, const char* qorn, char** argv) {
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) die("/proc");
  cover("/var/www", www);
  cover("/qorn", qorn);
  cover("/dev/shm", nullptr);
  ::chmod("/dev/shm", 01777);
  ::mkdir("/var/www/images", 0755);

  // The command must not be PID 1: init ignores signals it has no handler
  // for, which would change how the command reacts to kill().
  const pid_t child = qorn::spawn_child(argv);
  if (child < 0) die(argv[0]);
  for (;;) {
    int status = 0;
    pid_t done = ::wait(&status);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) std::_Exit(125);
    if (done == child) {
      // Leaving ends the namespace: the kernel kills whatever is left in it.
      std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
  }
}

pid_t g_init = -1;

// Init of a PID namespace only takes signals it handles; SIGKILL ends it,
// and with it everything inside.
void end_namespace(int) {
  if (g_init > 0) ::kill(g_init, SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  const char* www = nullptr;
  const char* qorn = nullptr;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--www" && i + 1 < argc) {
      www = argv[++i];
    } else if (a == "--qorn" && i + 1 < argc) {
      qorn = argv[++i];
    } else if (a == "--") {
      ++i;
      break;
    } else {
      break;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: qorn_sandbox [--www DIR] [--qorn DIR] [--] COMMAND [ARG...]\n");
    return 2;
  }
  // Bind sources are resolved before the mount namespace changes the view.
  std::string www_abs, qorn_abs;
  if (www) {
    char* p = ::realpath(www, nullptr);
    if (!p) die(www);
    www_abs = p;
    std::free(p);
    www = www_abs.c_str();
  }
  if (qorn) {
    char* p = ::realpath(qorn, nullptr);
    if (!p) die(qorn);
    qorn_abs = p;
    std::free(p);
    qorn = qorn_abs.c_str();
  }

  enter_namespaces();

  // Ctrl-C and ctest's time-outs reach this process; pass them on to the
  // namespace's init, whose death ends everything inside.
  pid_t init = ::fork();
  if (init < 0) die("fork");
  if (init == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    run_as_init(www, qorn, argv + i);
  }
  g_init = init;
  struct sigaction sa {};
  sa.sa_handler = end_namespace;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  int status = 0;
  while (::waitpid(init, &status, 0) < 0) {
    if (errno != EINTR) die("waitpid");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
