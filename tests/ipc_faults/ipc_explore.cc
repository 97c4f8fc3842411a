// Fails every IPC call of a scenario in turn, once per errno the call can
// give, on the real programs: the library's start-up, accessors, log
// writers, queues and toolkit waits through small programs that call it as
// a device process does (ipc_programs.cc), and a whole upload through the
// real responder. The ptrace tracer of tests/crash skips the chosen call and
// hands back the error (EINTR with the signal that interrupted it); then
// each run is judged: no hang, no failure reported as success, no lock left
// held, no record torn, the next call works, an interrupted wait resumes or
// fails as documented and never counts as having taken its lock
// (docs/RELIABILITY.md).
//
//   ipc_explore [--verbose] [--only TEXT]   the exploration, inside qorn_sandbox
//   ipc_explore run WHAT                    a traced program (ipc_programs.cc)
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <qorn/Qlib_mq.h>
#include <qorn/shm_store.h>
#include <qorn/sync_toolkit.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "common/unique_fd.h"
#include "fcgi_client.h"
#include "fresh_store.h"
#include "ipc_programs.h"
#include "ipc_shared.h"
#include "ipc_world.h"
#include "tracer.h"
#include "upload_fixtures.h"

namespace qorn::ipcfault {
namespace {

using crash::IpcCall;
using crash::TraceOptions;
using crash::TraceResult;

const std::string kWww = "/var/www";
const std::string kElog = "/var/www/elog";
const std::string kImages = "/var/www/images";
constexpr int kDbgKey = QORN_DBGLOG_SEM_KEY;
constexpr int kEvtKey = QORN_EVTLOG_SEM_KEY;
constexpr int kPictureQueue = static_cast<int>(QORN_MQ_KEY_PICTURE_SERVICE);
constexpr int kQueue = static_cast<int>(QORN_MQ_KEY_FIRST + 1);
// A lock the exploration holds is let go this long after the program
// started waiting for it: time for a program that wrongly goes on to show it.
constexpr int kHoldOnMs = 50;
// The responder's reload round is bounded at 10 s; the test allows 12.
constexpr int kReloadBoundMs = 10'000;
constexpr int kUploadBoundMs = 12'000;

bool g_verbose = false;
std::string g_only;

std::string self_dir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  std::string exe(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  return exe.substr(0, exe.rfind('/'));
}
std::string self_exe() { return self_dir() + "/ipc_explore"; }

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string errno_name(int e) {
  const char* n = ::strerrorname_np(e);
  return n ? n : std::to_string(e);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string hex_key(long key) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%lx", key);
  return buf;
}

// Runs a program without the tracer, within limit_ms; its exit code, or -1.
int run_untraced(const std::vector<std::string>& argv, int limit_ms, const char* err_path = "/dev/null") {
  const pid_t pid = spawn_child(argv, {.stdout_path = "/dev/null", .stderr_path = err_path});
  return pid > 0 ? exit_code(wait_child(pid, limit_ms)) : -1;
}

// The store as the device's set-up makes it (qornctl setup: the locks,
// the factory defaults, the queue table and queues), made from here: a
// set-up program per run would cost more than many of the runs. Its
// start-up lines are not this test's output. Called on a fresh device
// (fresh_device), so this process attaches everything anew.
bool set_up_store_here() {
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 2);
  const bool ok = qorn_shm_init0() == 1 && qorn_mq_init(1) == 1;
  if (ok) {
    qorn_shm_default_last_memory();
    qorn_shm_default_tmp_new_setting();
  }
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(null);
  return ok;
}

// ---- one run of a traced program ----

// Lines the program reports on its report pipe.
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { close(); }
  void close() {
    for (int* fd : {&report_, &command_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  void set(int report, int command) {
    report_ = report;
    command_ = command;
  }
  // The next line within ms; nullopt when none came (or the pipe ended).
  std::optional<std::string> line(int ms) {
    const double until = now_s() + ms / 1000.0;
    for (;;) {
      const std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      const int left = static_cast<int>((until - now_s()) * 1000);
      if (left <= 0 || report_ < 0) return std::nullopt;
      pollfd p{report_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(report_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  void send(const std::string& word) {
    const std::string l = word + "\n";
    if (command_ >= 0) [[maybe_unused]]
      const ssize_t n = ::write(command_, l.data(), l.size());
  }

 private:
  int report_ = -1;
  int command_ = -1;
  std::string buffer_;
};

// A listening socket in a private folder, for the responder.
struct Listener {
  std::string dir;
  std::string path;
  UniqueFd fd;
  Listener() {
    char templ[] = "/tmp/qorn-ipc-XXXXXX";
    if (!::mkdtemp(templ)) return;
    dir = templ;
    path = dir + "/app.sock";
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0)
      fd.reset();
  }
  ~Listener() {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
};

struct Run {
  // What is failed: nothing in the baseline run.
  bool baseline = true;
  long inject_at = -1;
  int err = 0;
  IpcCall planned;  // the baseline's call of that ordinal
  bool real_bound = false;

  pid_t pid = -1;
  Channel channel;
  std::unique_ptr<Listener> listener;
  std::string out_path;
  std::string err_path;
  std::map<std::string, long> results;
  TraceResult trace;
  double started = 0;
  bool killed = false;
  std::map<std::string, long> facts;
  std::map<std::string, std::string> notes;
  Records records;
  std::vector<std::unique_ptr<SemHold>> holds;

  std::mutex m;
  std::condition_variable cv;
  std::vector<IpcCall> entries;
  std::vector<std::string> problems;

  void problem(const std::string& why) {
    std::lock_guard<std::mutex> lock(m);
    problems.push_back(why);
  }
  void expect(bool ok, const std::string& why) {
    if (!ok) problem(why);
  }
  std::string out() const { return read_file(out_path); }
  std::string err_text() const { return read_file(err_path); }
  long result(const std::string& name) const {
    const auto it = results.find(name);
    return it == results.end() ? LONG_MIN : it->second;
  }
  void kill() {
    killed = true;
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  // The next reported line; "name value" lines are also kept as results.
  std::optional<std::string> line(int ms) {
    auto l = channel.line(ms);
    if (l) {
      std::istringstream in(*l);
      std::string name;
      long value = 0;
      if (in >> name >> value && in.eof()) results[name] = value;
    }
    return l;
  }
  std::size_t entry_count() {
    std::lock_guard<std::mutex> lock(m);
    return entries.size();
  }
  // The first entry from index from on that pred accepts, waiting at most
  // ms for it; its index, or -1.
  long wait_entry(std::size_t from, const std::function<bool(const IpcCall&)>& pred, int ms) {
    std::unique_lock<std::mutex> lock(m);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (std::size_t i = from; i < entries.size(); ++i)
        if (pred(entries[i])) return static_cast<long>(i);
      if (cv.wait_until(lock, until) == std::cv_status::timeout) {
        for (std::size_t i = from; i < entries.size(); ++i)
          if (pred(entries[i])) return static_cast<long>(i);
        return -1;
      }
    }
  }
  // The call this run failed, as the tracer saw it at its entry.
  std::optional<IpcCall> failed() {
    std::lock_guard<std::mutex> lock(m);
    for (const IpcCall& c : entries)
      if (c.injected) return c;
    return std::nullopt;
  }
};

// What a failed call was, in words.
bool is(const std::optional<IpcCall>& c, const std::string& name, const std::string& detail_part = {}) {
  return c && c->name == name && has(c->detail, detail_part);
}
bool is_sem_op(const std::optional<IpcCall>& c) {
  return c && (c->name == "semop" || c->name == "semtimedop");
}
// A take (-1) or a release (+1) of the lock set id.
bool is_take(const std::optional<IpcCall>& c, int id) {
  return is_sem_op(c) && has(c->detail, "id " + std::to_string(id) + ": -1");
}
bool is_release(const std::optional<IpcCall>& c, int id) {
  return is_sem_op(c) && has(c->detail, "id " + std::to_string(id) + ": +1");
}

struct Scenario {
  std::string name;
  std::string program;  // "ipc_explore run <program>"; empty: the responder
  std::vector<long> calls;
  // The responder from its start: its start-up is the first try.
  bool count_from_start = false;
  bool says_ready = false;
  int bound_ms = 5000;
  // The signal sent with EINTR: one the program handles (0: none).
  std::function<int(const IpcCall&)> signal_for;
  // Which baseline calls are failed (null: all of the first try).
  std::function<bool(const IpcCall&)> worth;
  std::function<void(Run&)> prepare;
  std::function<void(Run&)> before_go;
  std::function<void(Run&)> while_running;
  std::function<void(Run&)> at_first_done;
  std::function<void(Run&)> at_done;
  std::function<void(Run&)> judge;
  // Replaces the report protocol (the responder).
  std::function<void(Run&)> drive;
};

// The protocol of ipc_programs.cc, on the tracer's during thread.
void drive_program(const Scenario& s, Run& run) {
  const double until = run.started + s.bound_ms / 1000.0;
  const auto left = [&] { return std::max(1, static_cast<int>((until - now_s()) * 1000)); };
  if (s.says_ready) {
    const auto l = run.line(left());
    if (l != "ready") {
      run.problem("the program did not start");
      run.kill();
      return;
    }
    if (s.before_go) s.before_go(run);
    run.channel.send("go");
  }
  if (s.while_running) s.while_running(run);
  for (;;) {
    const auto l = run.line(left());
    if (!l) {
      run.problem("no result within " + std::to_string(s.bound_ms) + " ms: a call hangs");
      run.kill();
      return;
    }
    if (*l == "done") break;
    if (*l == "first done") {
      if (s.at_first_done) s.at_first_done(run);
      run.channel.send(run.notes.count("reply") ? run.notes["reply"] : "next");
    }
  }
  if (s.at_done) s.at_done(run);
  run.channel.send("exit");
}

std::vector<int> errnos_for(const IpcCall& c) {
  std::vector<int> v;
  const bool creates = has(c.detail, "IPC_CREAT");
  const bool exclusive = has(c.detail, "IPC_EXCL");
  const bool removes = has(c.detail, "IPC_RMID") || has(c.detail, "IPC_SET");
  const std::string& n = c.name;
  if (n == "shmget") {
    v = {EACCES, EINVAL, ENOMEM, ENOSPC};
    if (exclusive) v.push_back(EEXIST);
  } else if (n == "shmat") {
    v = {EACCES, EIDRM, EINVAL, ENOMEM};
  } else if (n == "shmdt") {
    v = {EINVAL};
  } else if (n == "shmctl" || n == "msgctl" || n == "semctl") {
    v = {EACCES, EIDRM, EINVAL};
    if (removes) v.push_back(EPERM);
  } else if (n == "semget") {
    v = creates ? std::vector<int>{EACCES, EINVAL, ENOMEM, ENOSPC} : std::vector<int>{EACCES, EINVAL, ENOENT};
    if (exclusive) v.push_back(EEXIST);
  } else if (n == "msgget") {
    v = creates ? std::vector<int>{EACCES, ENOMEM, ENOSPC} : std::vector<int>{EACCES, ENOENT};
  } else if (n == "semop" || n == "semtimedop") {
    v = {EACCES, EIDRM, EINVAL};
    if (c.blocking) {
      v.push_back(EINTR);
      // The undo entry of a first SEM_UNDO take is allocated then.
      if (has(c.detail, "-1 SEM_UNDO")) v.push_back(ENOMEM);
    }
    if (has(c.detail, "IPC_NOWAIT") || c.timed) v.push_back(EAGAIN);
  } else if (n == "msgsnd") {
    v = {EACCES, EIDRM, EINVAL, ENOMEM};
    v.push_back(c.blocking ? EINTR : EAGAIN);
  } else if (n == "msgrcv") {
    v = {EACCES, EIDRM, EINVAL};
    v.push_back(c.blocking ? EINTR : ENOMSG);
    if (!has(c.detail, "MSG_NOERROR")) v.push_back(E2BIG);
  } else if (n == "futex wait") {
    v = {EINTR};
    if (c.timed) v.push_back(ETIMEDOUT);
    // The word changed before the wait began: a record lock's own take
    // looks at the word again and waits anew if it is still held.
    if (has(c.detail, "FUTEX_WAIT shared")) v.push_back(EAGAIN);
  } else if (n == "nanosleep" || n == "clock_nanosleep") {
    v = {EINTR};
  }
  std::sort(v.begin(), v.end());
  return v;
}

// ---- bookkeeping ----

struct Tally {
  std::size_t checked = 0;
  std::size_t violations = 0;
  std::size_t reported = 0;
  // call -> errno -> scenarios
  std::map<std::string, std::map<int, std::set<std::string>>> coverage;
  std::set<std::string> scenarios_failed;
};

// One run of a scenario: the world made afresh, the program traced (one
// call failed, or none), driven and judged.
void execute(const Scenario& s, Run& run) {
  if (s.prepare) s.prepare(run);
  char templ[] = "/tmp/qorn-ipc-out-XXXXXX";
  const int out_fd = ::mkstemp(templ);
  run.out_path = templ;
  char templ_err[] = "/tmp/qorn-ipc-err-XXXXXX";
  const int err_fd = ::mkstemp(templ_err);
  run.err_path = templ_err;

  TraceOptions o;
  o.record_files = false;
  o.ipc_calls = s.calls;
  o.ipc_inject_at = run.inject_at;
  o.ipc_inject_errno = run.err;
  if (run.err == EINTR && s.signal_for) o.ipc_inject_signal = s.signal_for(run.planned);
  o.stdout_fd = out_fd;
  o.stderr_fd = err_fd;
  o.on_ipc_call = [&run](pid_t, const IpcCall& c) {
    {
      std::lock_guard<std::mutex> lock(run.m);
      run.entries.push_back(c);
    }
    run.cv.notify_all();
  };
  std::vector<std::string> argv;
  int report[2] = {-1, -1};
  int command[2] = {-1, -1};
  if (s.program.empty()) {
    run.listener = std::make_unique<Listener>();
    o.stdin_fd = run.listener->fd.get();
    o.ipc_arm_at = SYS_accept;
    o.ipc_count_from_start = s.count_from_start;
    argv = {self_dir() + "/loadpicture"};
  } else {
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(command, O_CLOEXEC) != 0) {
      run.problem("no pipe");
      return;
    }
    o.stdin_fd = command[0];
    o.dup_fds = {{report[1], kReportFd}};
    argv = {self_exe(), "run", s.program};
  }
  run.started = now_s();
  o.during = [&](pid_t pid) {
    run.pid = pid;
    if (report[1] >= 0) {
      // The program has its ends now; ours go, so that its end is seen.
      ::close(report[1]);
      ::close(command[0]);
      report[1] = command[0] = -1;
      run.channel.set(report[0], command[1]);
    }
    if (s.drive) {
      s.drive(run);
    } else {
      drive_program(s, run);
    }
  };
  run.trace = crash::trace_program(argv, o);
  run.channel.close();
  for (int fd : {report[1], command[0], out_fd, err_fd})
    if (fd >= 0) ::close(fd);
  if (!run.trace.error.empty()) run.problem("tracing failed: " + run.trace.error);
  if (!run.killed && !(WIFEXITED(run.trace.status) && WEXITSTATUS(run.trace.status) == 0))
    run.problem("the program ended with wait status " + std::to_string(run.trace.status));
  if (!run.baseline && run.trace.ipc_injected < 0) run.problem("the call to fail was not reached");
  // A sanitizer build's report, also from a program that was killed.
  for (const char* report :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer", "runtime error:"}) {
    if (has(run.err_text(), report))
      run.problem(std::string("the program's standard error holds a report: ") + report);
  }
  if (run.problems.empty() && s.judge) s.judge(run);
  ::unlink(run.out_path.c_str());
  ::unlink(run.err_path.c_str());
}

void explore(const Scenario& s, Tally& tally) {
  const double t0 = now_s();
  Run baseline;
  execute(s, baseline);
  if (!baseline.problems.empty()) {
    ++tally.violations;
    tally.scenarios_failed.insert(s.name);
    std::cout << "VIOLATION [" << s.name << "] the run without a failed call: " << baseline.problems.front()
              << std::endl;
    return;
  }
  std::size_t runs = 0;
  std::size_t violations = 0;
  std::size_t candidates = 0;
  bool real_bound_done = false;
  for (std::size_t i = 0; i < baseline.trace.ipc_calls.size(); ++i) {
    const IpcCall& call = baseline.trace.ipc_calls[i];
    if (call.phase != kFirstTry) continue;
    if (s.worth && !s.worth(call)) continue;
    // The upload's next upload is the next try: not failed.
    const auto first_upload = baseline.facts.find("calls_of_first_upload");
    if (first_upload != baseline.facts.end() && static_cast<long>(i) >= first_upload->second) break;
    ++candidates;
    if (g_verbose)
      std::cout << "  [" << s.name << "] call " << i << ": " << call.name << " " << call.detail << std::endl;
    for (int err : errnos_for(call)) {
      Run run;
      run.baseline = false;
      run.inject_at = static_cast<long>(i);
      run.err = err;
      run.planned = call;
      // One failed send waits for its real bound; the others are cut short.
      if (s.program.empty() && call.name == "msgsnd" && err != EINTR && !real_bound_done) {
        run.real_bound = real_bound_done = true;
      }
      const double r0 = now_s();
      execute(s, run);
      if (g_verbose)
        std::cout << "    " << errno_name(err) << ": " << static_cast<int>((now_s() - r0) * 1000) << " ms"
                  << std::endl;
      ++runs;
      tally.coverage[call.name][err].insert(s.name);
      if (!run.problems.empty()) {
        ++violations;
        if (++tally.reported <= 30) {
          std::cout << "VIOLATION [" << s.name << "] " << call.name << " (" << call.detail
                    << ") failing with " << errno_name(err) << ": " << run.problems.front();
          if (run.problems.size() > 1) std::cout << " (and " << run.problems.size() - 1 << " more)";
          std::cout << std::endl;
        }
      }
    }
  }
  tally.checked += runs;
  tally.violations += violations;
  if (violations) tally.scenarios_failed.insert(s.name);
  std::cout << "[" << s.name << "] " << candidates << " calls, " << runs << " injected runs, " << violations
            << " violations, " << static_cast<int>((now_s() - t0) * 10) / 10.0 << " s" << std::endl;
}

// ---- the store's start-up ----

void fresh_device(Run& run) {
  // This process's view of the store dropped, then every object removed.
  if (!qorn::test::fresh_store()) run.problem("the IPC objects of the run before could not be removed");
  for (const std::string& d : {kWww, kElog, kImages, std::string("/qorn")}) {
    ::mkdir(d.c_str(), 0755);
    empty_folder(d);
  }
}

void set_up_store(Run& run) {
  fresh_device(run);
  if (!set_up_store_here()) run.problem("the store could not be set up");
}

struct RecordKey {
  const char* name;
  std::uint32_t key;
};
constexpr RecordKey kRecordKeys[] = {{"last_memory", QORN_SHM_KEY_LAST_MEMORY},
                                     {"tmp_new_setting", QORN_SHM_KEY_TMP_NEW_SETTING},
                                     {"system_status", QORN_SHM_KEY_SYSTEM_STATUS}};

// What a start-up left, judged while its process still runs: each record
// attached to its key's segment or reported; each lock id the key's set,
// free, or -1 and reported; each queue row the key's queue or -1 and
// reported; the result 1 only when all of it worked.
void check_start_state(Run& run, bool first) {
  const std::string err = run.err_text();
  const std::string out = run.out();
  const auto f = run.failed();
  int missing = 0;
  for (const RecordKey& r : kRecordKeys) {
    const std::string n = r.name;
    if (run.result(n + ".attached") == 1) {
      run.expect(run.result(n + ".shm_id") == shm_id_of(r.key),
                 n + " is attached to another segment than its key's");
    } else {
      ++missing;
    }
  }
  run.expect(
      count_of(err, "[qorn_shm_init] Create share memory failed\n") == static_cast<std::size_t>(missing),
      std::to_string(missing) + " records not attached, but " +
          std::to_string(count_of(err, "Create share memory failed")) + " start-up failure lines");
  // The two lock sets.
  int unset = 0;
  for (const auto& [name, key] : {std::pair{"dbglog_sem_id", kDbgKey}, std::pair{"evtlog_sem_id", kEvtKey}}) {
    const long id = run.result(name);
    const int value = sem_value(key);
    if (id >= 0) {
      run.expect(id == sem_id_of(key), std::string(name) + " is not the id of its key's set");
      run.expect(value == 1,
                 std::string(name) + ": the lock reads " + std::to_string(value) + " after the start-up");
      if (value == 1)
        run.expect(take_sem_within(key, 1000), std::string(name) + ": another process cannot take it");
    } else {
      ++unset;
      // A set left by a failed first marking is fresh (never operated on,
      // at 0): the next opener frees it. Held or doubly free it is not.
      run.expect(value == 1 || value == -1 || (value == 0 && !sem_operated(key)),
                 std::string(name) + " is -1 and its set reads " + std::to_string(value));
    }
  }
  // The Part's one case without a message: the value could not be set.
  const bool silent = is_sem_op(f) || is(f, "semctl");
  const std::size_t sem_lines = count_of(out, "semapho get fail\n");
  run.expect(sem_lines == static_cast<std::size_t>(unset) - (silent && unset > 0 ? 1 : 0),
             std::to_string(unset) + " lock ids -1, but " + std::to_string(sem_lines) +
                 " \"semapho get fail\" lines");
  const bool status = run.result("system_status.attached") == 1;
  if (first) {
    const long init0 = run.result("qorn_shm_init0");
    run.expect(init0 == (status ? 1 : 0), "qorn_shm_init0 gave " + std::to_string(init0));
    run.expect(count_of(err, "[qorn_shm_init0] Create last memory mutex lock failed\n") == (status ? 0u : 1u),
               "the lock initialisation failure line is wrong");
  } else {
    const long init = run.result("qorn_shm_init");
    const bool whole = missing == 0 && unset == 0;
    run.expect(init == (whole ? 1 : 0),
               "qorn_shm_init gave " + std::to_string(init) +
                   (whole ? " after a start-up that worked" : " after a start-up that failed"));
  }
  if (status) {
    RecordLocks locks;
    for (auto w : {RecordLocks::kLastMemory, RecordLocks::kTmpNewSetting, RecordLocks::kStatus}) {
      const std::string why = locks.try_whole(w, 1000);
      run.expect(why.empty(), "a record lock after the start-up: " + why);
    }
  }
  // The queue table and the nine queues.
  const long mq = run.result("qorn_mq_init");
  if (run.result("queue_table.attached") != 1) {
    run.expect(count_of(err, "[src/Qlib_mq:13] Create share memory fail\n") == 1,
               "no table and no failure line");
    run.expect(mq == 0, "qorn_mq_init gave " + std::to_string(mq) + " without its table");
    if (first) {
      for (int i = 0; i < 9; ++i)
        run.expect(msg_id_of(kPictureQueue + i) < 0, "a queue was made without the table");
    }
    return;
  }
  if (first)
    run.expect(count_of(err, "[qorn_mq_init:17]\n") == 1, "the table's initialisation line is missing");
  const std::string table = segment_bytes(QORN_SHM_KEY_MESSAGE_QUEUE);
  std::size_t failed_rows = 0;
  long last_id = -1;
  for (int i = 0; i < 9 && table.size() >= 72; ++i) {
    std::uint32_t key = 0;
    std::int32_t id = 0;
    std::memcpy(&key, table.data() + 8 * i, 4);
    std::memcpy(&id, table.data() + 8 * i + 4, 4);
    const int want_key = kPictureQueue + i;
    run.expect(key == static_cast<std::uint32_t>(want_key),
               "queue table row " + std::to_string(i) + " has key " + hex_key(key));
    if (id == -1) {
      ++failed_rows;
      char line[64];
      std::snprintf(line, sizeof line, "Quoron Msg creae fail:%x\n", static_cast<unsigned>(want_key));
      run.expect(has(out, line), "queue row " + std::to_string(i) + " is -1 without its failure line");
    } else {
      run.expect(id == msg_id_of(want_key),
                 "queue row " + std::to_string(i) + " does not hold its key's queue");
    }
    last_id = id;
  }
  run.expect(count_of(out, "Quoron Msg creae fail:") == failed_rows,
             "queue failure lines do not match the rows");
  run.expect(mq == (last_id != -1 ? 1 : 0), "qorn_mq_init gave " + std::to_string(mq));
}

// The next process of the device, once the fault is gone: a set-up
// process after a failed set-up, then a user of the store, both locks and
// a queue.
void check_next_process(Run& run, bool setup_again) {
  if (setup_again && run_untraced({self_exe(), "run", "setup"}, 5000) < 0)
    run.problem("the next set-up did not end");
  const int rc = run_untraced({self_exe(), "run", "use"}, 5000);
  run.expect(rc == 0, "the next process could not use the store, its locks and a queue (exit " +
                          std::to_string(rc) + ")");
}

Scenario startup_first() {
  Scenario s;
  s.name = "store start-up, first process";
  s.program = "setup";
  s.calls = {SYS_shmget, SYS_shmat, SYS_semget, SYS_semctl, SYS_semop, SYS_semtimedop, SYS_msgget};
  // The nine queue creations are one call site: the first and the last
  // (whose result is the start-up's) are failed.
  s.worth = [](const IpcCall& c) {
    return c.name != "msgget" || has(c.detail, "0x55022001") || has(c.detail, "0x55022009");
  };
  s.prepare = fresh_device;
  s.at_done = [](Run& run) {
    check_start_state(run, true);
    // A new store: zeros, and once its locks are made, the reset values.
    const Records r = read_records();
    Records zeros{std::string(QORN_LAST_MEMORY_SIZE + 2, '\0'),
                  std::string(QORN_TMP_NEW_SETTING_SIZE + 1, '\0'),
                  std::string(QORN_SYSTEM_STATUS_SIZE, '\0')};
    if (run.result("qorn_shm_init0") == 1) {
      zeros.system_status[304] = 3;
      zeros.system_status[308] = 1;
    }
    for (const auto& [got, want, name] :
         {std::tuple{&r.last_memory, &zeros.last_memory, "LastMemory"},
          std::tuple{&r.tmp_new_setting, &zeros.tmp_new_setting, "TmpNewSetting"},
          std::tuple{&r.system_status, &zeros.system_status, "SystemStatus"}}) {
      run.expect(got->empty() || *got == *want, std::string(name) + " is not what a new store holds");
    }
  };
  s.judge = [](Run& run) { check_next_process(run, true); };
  return s;
}

Scenario startup_second() {
  Scenario s = startup_first();
  s.name = "store start-up, second process";
  s.program = "start";
  s.prepare = [](Run& run) {
    set_up_store(run);
    qorn_shm_set_picture_enable(1);
    run.records = read_records();
  };
  s.at_done = [](Run& run) {
    check_start_state(run, false);
    const Records now = read_records();
    run.expect(now == run.records, "a start-up changed the records: " + records_difference(now, run.records));
  };
  s.judge = [](Run& run) { check_next_process(run, false); };
  return s;
}

// ---- an accessor get and set, while another process holds the locks ----

Scenario accessor() {
  Scenario s;
  s.name = "accessor get and set";
  s.program = "accessor";
  s.says_ready = true;
  s.calls = {SYS_futex};
  s.signal_for = [](const IpcCall&) { return SIGINT; };
  s.prepare = [](Run& run) {
    set_up_store(run);
    qorn_shm_set_model_name("before");
  };
  auto locks = std::make_shared<std::unique_ptr<RecordLocks>>();
  s.before_go = [locks](Run& run) {
    *locks = std::make_unique<RecordLocks>();
    const std::string a = (*locks)->lock(RecordLocks::kLastMemory, 1000);
    const std::string b = (*locks)->lock(RecordLocks::kStatus, 1000);
    run.expect(a.empty() && b.empty(), "the record locks could not be held: " + a + b);
  };
  s.while_running = [locks](Run& run) {
    // The setter waits for the last-memory lock, then the update request
    // for the status lock: nothing may change under a lock held here.
    const auto futex = [](const IpcCall& c) { return c.name == "futex wait"; };
    const long first = run.wait_entry(0, futex, 10000);
    run.expect(first >= 0, "the accessor never waited for the last-memory lock");
    sleep_ms(kHoldOnMs);
    run.expect(read_records().last_memory.substr(0, 6) == "before",
               "the model name was written while another process held the last-memory lock");
    (*locks)->unlock(RecordLocks::kLastMemory);
    const long second = run.wait_entry(static_cast<std::size_t>(first + 1), futex, 10000);
    if (second >= 0) sleep_ms(kHoldOnMs);
    run.expect(read_records().system_status[0] == 0,
               "the update request was set while another process held the status lock");
    (*locks)->unlock(RecordLocks::kStatus);
    locks->reset();
  };
  s.at_done = [](Run& run) {
    RecordLocks locks;
    for (auto w : {RecordLocks::kLastMemory, RecordLocks::kStatus}) {
      const std::string why = locks.try_whole(w, 1000);
      run.expect(why.empty(), "a record lock after the accessors: " + why);
    }
    run.facts["done"] = 1;
    run.records = read_records();
  };
  s.judge = [](Run& run) {
    run.expect(run.result("model_name_first") == 1, "the model name read back is not the one set");
    run.expect(run.result("update_state") == 1,
               "the update request reads " + std::to_string(run.result("update_state")));
    run.expect(run.result("model_name_next") == 1, "the next set and get did not work");
  };
  return s;
}

// ---- the log writers, while another process holds their locks ----

const std::string& full_log() {
  static const std::string text = [] {
    std::string out;
    for (int n = 0; out.size() < 4194304; ++n)
      out += "[2024-05-01 10:00:00] old debug line " + std::to_string(n) + "\n";
    return out;
  }();
  return text;
}

std::string lines(const std::string& prefix, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "[2024-05-01 10:00:00] " + prefix + " " + std::to_string(i) + "\n";
  return out;
}

// Names and sizes of the files a lock guards.
std::string guarded_state(int key) {
  std::string out;
  const auto add = [&out](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) out += path + ":" + std::to_string(st.st_size) + " ";
  };
  if (key == kDbgKey) {
    for (const char* n : {"/var/www/qorn1.log", "/var/www/qorn2.log", "/var/www/Parlowire.log"}) add(n);
  } else {
    for (int i = 0; i < 9; ++i) add(kElog + "/qornEvent" + std::to_string(i) + ".log");
  }
  return out;
}

// The line stands once in the text, on a line of its own, after a time stamp.
bool stands_once(const std::string& text, const std::string& line_end) {
  if (count_of(text, line_end + "\n") != 1) return false;
  const std::size_t at = text.find(line_end + "\n");
  const std::size_t start = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;
  return text.compare(start, 1, "[") == 0 && text[start + 20] == ']';
}

struct LogWriter {
  std::string name;
  std::string program;
  int own_key;            // the lock the writer's result reports on
  std::vector<int> held;  // locks held while it runs, in the order it takes them
};

Scenario log_scenario(const LogWriter& w) {
  Scenario s;
  s.name = w.name;
  s.program = w.program;
  s.says_ready = true;
  s.calls = {SYS_semop, SYS_semtimedop};
  s.signal_for = [](const IpcCall&) { return SIGINT; };
  s.prepare = [w](Run& run) {
    set_up_store(run);
    if (w.program == "event") write_file(kElog + "/qornEvent1.log", lines("older event", 50));
    if (w.program == "debug") {
      write_file(kWww + "/qorn1.log", full_log());
      write_file(kWww + "/qorn2.log", lines("older debug", 50));
    }
    if (w.program == "parlowire") write_file(kWww + "/Parlowire.log", lines("older voice", 50));
  };
  s.before_go = [w](Run& run) {
    run.facts["dbg_id"] = sem_id_of(kDbgKey);
    run.facts["evt_id"] = sem_id_of(kEvtKey);
    for (int key : w.held) {
      run.holds.push_back(std::make_unique<SemHold>(key));
      run.expect(run.holds.back()->held(), "could not hold a log lock");
    }
  };
  s.while_running = [](Run& run) {
    std::size_t from = 0;
    for (auto& hold : run.holds) {
      const int id = hold->id();
      const std::string before = guarded_state(hold->key());
      const long at = run.wait_entry(
          from,
          [id](const IpcCall& c) { return c.blocking && has(c.detail, "id " + std::to_string(id) + ": -1"); },
          10000);
      if (at >= 0) {
        sleep_ms(kHoldOnMs);
        from = static_cast<std::size_t>(at + 1);
      }
      // A take that failed otherwise than by a signal: the Part writes
      // without the lock. Any other writer waits.
      const bool waits = !(is_take(run.failed(), id) && run.err != EINTR);
      if (waits)
        run.expect(guarded_state(hold->key()) == before,
                   "a log file changed while another process held its lock");
      hold->release();
    }
  };
  s.at_first_done = [w](Run& run) {
    const int own = static_cast<int>(run.facts[w.own_key == kDbgKey ? "dbg_id" : "evt_id"]);
    if (is_release(run.failed(), own)) run.notes["reply"] = "skip";
  };
  s.at_done = [](Run& run) {
    const auto f = run.failed();
    for (const auto& [key, id_name] : {std::pair{kDbgKey, "dbg_id"}, std::pair{kEvtKey, "evt_id"}}) {
      const int id = static_cast<int>(run.facts[id_name]);
      const int value = sem_value(key);
      // A release the kernel refused leaves the lock with the writer until
      // it ends (its undo entry gives it back then).
      if (is_release(f, id)) {
        run.expect(value == 0 || value == 1,
                   "after a failed release the lock reads " + std::to_string(value));
        continue;
      }
      run.expect(value == 1, std::string(key == kDbgKey ? "the debug-log" : "the event-log") +
                                 " lock reads " + std::to_string(value) + " after the write");
      if (value == 1) run.expect(take_sem_within(key, 1000), "another process cannot take a log lock");
    }
  };
  s.judge = [w](Run& run) {
    const auto f = run.failed();
    const int own = static_cast<int>(run.facts[w.own_key == kDbgKey ? "dbg_id" : "evt_id"]);
    for (int key : {kDbgKey, kEvtKey})
      run.expect(sem_value(key) == 1, "a log lock is not free once the writer ended");
    // The write reports a failure of its own lock: a take that failed (a
    // signal's is retried) or a release that failed.
    const bool own_failed = (is_take(f, own) && run.err != EINTR) || is_release(f, own);
    run.expect(run.result("first") == (own_failed ? -1 : 0),
               "the write gave " + std::to_string(run.result("first")) +
                   (own_failed ? " although its lock failed" : ""));
    if (is_release(f, own)) {
      // The lock came back when the writer ended: the next process writes.
      run.expect(run.result("next") == -3, "the writer wrote again while it held its lock");
      const int rc = run_untraced({self_exe(), "run", "log-once", w.program}, 5000);
      run.expect(rc == 0, "the next process's write failed (exit " + std::to_string(rc) + ")");
    } else {
      run.expect(run.result("next") == 0, "the next write gave " + std::to_string(run.result("next")));
    }
    if (w.program == "event") {
      const std::string ring = read_file(kElog + "/qornEvent1.log");
      run.expect(ring.starts_with(lines("older event", 50)), "the ring file lost its lines");
      run.expect(stands_once(ring, "[NORMAL][INFO][SYSTEM]ipc fault event line") &&
                     stands_once(ring, "[NORMAL][INFO][SYSTEM]ipc fault next event"),
                 "the event lines do not stand once each in the ring file");
    } else if (w.program == "debug") {
      run.expect(read_file(kElog + "/qornEvent0.log") == full_log(),
                 "the saved debug log is not the full log, whole");
      const std::string two = read_file(kWww + "/qorn2.log");
      run.expect(count_of(two, "\n") == 2 && stands_once(two, "[ipc] debug line with a save") &&
                     stands_once(two, "[ipc] next debug line"),
                 "qorn2.log does not hold just the two new lines");
      run.expect(run.result("debug_log_index") == 1, "the debug-log index did not move on");
    } else {
      const std::string voice = read_file(kWww + "/Parlowire.log");
      run.expect(voice.starts_with(lines("older voice", 50)) && stands_once(voice, "[ipc] voice line") &&
                     stands_once(voice, "[ipc] next voice line"),
                 "Parlowire.log does not hold its old lines and the two new ones");
    }
  };
  return s;
}

// ---- queue transport ----

Scenario queue() {
  Scenario s;
  s.name = "queue send and receive";
  s.program = "queue";
  s.says_ready = true;
  s.calls = {SYS_msgsnd, SYS_msgrcv, SYS_msgget, SYS_msgctl};
  s.signal_for = [](const IpcCall&) { return SIGINT; };
  s.prepare = set_up_store;
  s.at_first_done = [](Run& run) {
    for (const auto& [type, length] : drain_queue(kQueue))
      run.notes["left"] += std::to_string(type) + ":" + std::to_string(length) + " ";
    const std::string table = segment_bytes(QORN_SHM_KEY_MESSAGE_QUEUE);
    std::int32_t id = 0;
    if (table.size() >= 72) std::memcpy(&id, table.data() + 8 * 2 + 4, 4);
    run.facts["row_id"] = id;
    run.facts["kernel_id"] = msg_id_of(kQueue + 1);
  };
  s.judge = [](Run& run) {
    const auto f = run.failed();
    const auto r = [&run](const char* n) { return run.result(n); };
    const bool send7 = is(f, "msgsnd", "type 7");
    const bool recv7 = is(f, "msgrcv", "type 7");
    const bool send8 = is(f, "msgsnd", "type 8");
    const bool recv8 = is(f, "msgrcv", "type 8");
    run.expect(r("sent_small") == (send7 ? 0 : 1), "the send gave " + std::to_string(r("sent_small")));
    run.expect(r("got_nowait") == (send7 || recv7 ? 0 : 1),
               "the receive without waiting gave " + std::to_string(r("got_nowait")));
    run.expect(r("got_nowait") == 1 ? r("got_small_intact") == 1 : r("got_small_untouched") == 1,
               "the receive's buffer does not match its result");
    run.expect(r("sent_whole") == (send8 ? 0 : 1),
               "the 288-byte send gave " + std::to_string(r("sent_whole")));
    run.expect(r("got_wait") == (send8   ? -1
                                 : recv8 ? 0
                                         : 1),
               "the waiting receive gave " + std::to_string(r("got_wait")));
    run.expect(r("got_wait") == 1 ? r("got_whole_intact") == 1 : r("got_whole_untouched") == 1,
               "the waiting receive's buffer does not match its result");
    std::string left;
    if (r("sent_small") == 1 && r("got_nowait") != 1) left += "7:100 ";
    if (r("sent_whole") == 1 && r("got_wait") != 1) left += "8:288 ";
    run.expect(run.notes["left"] == left,
               "the queue holds \"" + run.notes["left"] + "\", not \"" + left + "\"");
    const bool open_failed = is(f, "msgget", "0x55022003");
    run.expect(r("opened") == (open_failed ? 0 : 1), "the open gave " + std::to_string(r("opened")));
    run.expect(run.facts["row_id"] == (open_failed ? -1 : run.facts["kernel_id"]),
               "the table row of the opened queue is wrong");
    const bool create_failed = is(f, "msgget", "0x55022004");
    run.expect(r("created") == (create_failed ? 0 : 1), "the creation gave " + std::to_string(r("created")));
    run.expect(has(run.out(), "Quoron Msg creae fail:55022004\n") == create_failed,
               "the creation's failure line is wrong");
    for (const char* n : {"next_sent", "next_got", "next_opened", "next_created"})
      run.expect(r(n) == 1, std::string("the next call failed: ") + n);
  };
  return s;
}

// ---- the toolkit's waits ----

Scenario sem_lock() {
  Scenario s;
  s.name = "toolkit wait: System V lock";
  s.program = "sem-lock";
  s.says_ready = true;
  s.calls = {SYS_semop, SYS_semtimedop};
  s.signal_for = [](const IpcCall&) { return SIGINT; };
  s.prepare = set_up_store;
  s.before_go = [](Run& run) {
    run.facts["id"] = sem_id_of(kDbgKey);
    run.holds.push_back(std::make_unique<SemHold>(kDbgKey));
    run.expect(run.holds.back()->held(), "could not hold the lock");
  };
  s.while_running = [](Run& run) {
    const long at = run.wait_entry(
        0, [](const IpcCall& c) { return c.blocking; }, 10000);
    run.expect(at >= 0, "the take never waited");
    sleep_ms(kHoldOnMs);
    // A take may report only failure while another process holds the lock.
    const auto l = run.line(kHoldOnMs);
    run.expect(!(l && *l == "taken 0"), "the take reported the lock taken while another process held it");
    run.expect(sem_value(kDbgKey) == 0,
               "the lock reads " + std::to_string(sem_value(kDbgKey)) + " while held");
    run.holds.front()->release();
  };
  s.at_done = [](Run& run) {
    run.expect(sem_value(kDbgKey) == 1,
               "the lock reads " + std::to_string(sem_value(kDbgKey)) + " after the calls");
    run.expect(take_sem_within(kDbgKey, 1000), "another process cannot take the lock");
  };
  s.judge = [](Run& run) {
    const auto f = run.failed();
    const int id = static_cast<int>(run.facts["id"]);
    // No retry: a take that failed, by a signal too, gives -1.
    const bool take_failed = is_take(f, id);
    const bool release_failed = is_release(f, id);
    run.expect(run.result("taken") == (take_failed ? -1 : 0),
               "the take gave " + std::to_string(run.result("taken")));
    run.expect(run.result("released") == (take_failed      ? -2
                                          : release_failed ? -1
                                                           : 0),
               "the release gave " + std::to_string(run.result("released")));
    run.expect(run.result("released_again") == (release_failed ? 0 : -2),
               "the release once more gave " + std::to_string(run.result("released_again")));
    run.expect(run.result("next_taken") == 0 && run.result("next_released") == 0,
               "the next take and release did not work");
  };
  return s;
}

Scenario named_lock() {
  Scenario s;
  s.name = "toolkit wait: named lock";
  s.program = "named-lock";
  s.says_ready = true;
  s.calls = {SYS_futex};
  s.signal_for = [](const IpcCall&) { return SIGINT; };
  auto sem = std::make_shared<sem_t*>(nullptr);
  s.prepare = [sem](Run& run) {
    set_up_store(run);
    ::sem_unlink(kNamedLock);
    *sem = ::sem_open(kNamedLock, O_CREAT, 0666, 1);
    run.expect(*sem != SEM_FAILED, "the named lock could not be made");
  };
  s.before_go = [sem](Run& run) { run.expect(::sem_trywait(*sem) == 0, "could not hold the named lock"); };
  s.while_running = [sem](Run& run) {
    const long at = run.wait_entry(
        0, [](const IpcCall& c) { return c.name == "futex wait"; }, 10000);
    run.expect(at >= 0, "the lock never waited");
    sleep_ms(kHoldOnMs);
    const auto l = run.line(kHoldOnMs);
    run.expect(!(l && *l == "taken 0"), "the lock reported taken while another process held it");
    int value = -1;
    ::sem_getvalue(*sem, &value);
    run.expect(value == 0, "the named lock reads " + std::to_string(value) + " while held");
    ::sem_post(*sem);
  };
  s.at_done = [sem](Run& run) {
    int value = -1;
    ::sem_getvalue(*sem, &value);
    run.expect(value == 1, "the named lock reads " + std::to_string(value) + " after the calls");
  };
  s.judge = [sem](Run& run) {
    ::sem_close(*sem);
    ::sem_unlink(kNamedLock);
    const bool interrupted = run.failed().has_value();
    run.expect(run.result("taken") == (interrupted ? -1 : 0),
               "the lock gave " + std::to_string(run.result("taken")));
    run.expect(has(run.out(), "Posix_mutex_lock: wait open timeout\n") == interrupted,
               "the lock's failure line is wrong");
    run.expect(run.result("released") == (interrupted ? -2 : 0),
               "the unlock gave " + std::to_string(run.result("released")));
    run.expect(run.result("next_taken") == 0 && run.result("next_released") == 0,
               "the next lock and unlock did not work");
  };
  return s;
}

Scenario thread_mutex() {
  Scenario s;
  s.name = "toolkit wait: thread mutex";
  s.program = "thread-mutex";
  s.calls = {SYS_futex};
  s.signal_for = [](const IpcCall&) { return SIGINT; };
  s.judge = [](Run& run) {
    // A mutex lock never fails for a signal: it waits on.
    run.expect(run.result("taken") == 1, "the lock gave " + std::to_string(run.result("taken")));
    run.expect(run.result("after_holder") == 1, "the lock was taken while another thread held it");
    run.expect(run.result("released") == 1, "the unlock failed");
    run.expect(run.result("next_taken") == 1 && run.result("next_released") == 1,
               "the next lock and unlock did not work");
  };
  return s;
}

Scenario sem_wait(bool timed) {
  Scenario s;
  s.name = std::string("toolkit wait: unnamed semaphore") + (timed ? ", timed" : "");
  s.program = timed ? "sem-wait-timed" : "sem-wait";
  s.calls = {SYS_futex};
  s.signal_for = [](const IpcCall&) { return SIGINT; };
  s.judge = [](Run& run) {
    // The wait gives 0 whatever its end; an interrupted or timed-out wait
    // has not taken the post, which the next wait then finds.
    const bool cut = run.failed().has_value();
    run.expect(run.result("first") == 0 && run.result("next") == 0, "the wait did not give 0");
    run.expect(run.result("left") == (cut ? 1 : 0), std::string("after the wait the semaphore reads ") +
                                                        std::to_string(run.result("left")) +
                                                        (cut ? ": an interrupted wait took the post" : ""));
    run.expect(run.result("left_after_next") == 0, "the next wait did not take the post");
  };
  return s;
}

Scenario event_wait(bool timed) {
  Scenario s;
  s.name = std::string("toolkit wait: event flags") + (timed ? ", timed" : "");
  s.program = timed ? "event-wait-timed" : "event-wait";
  s.calls = {SYS_futex};
  s.signal_for = [](const IpcCall&) { return SIGINT; };
  s.judge = [](Run& run) {
    // A signal is not an end of the wait; its time running out is, and the
    // bits posted later stay for the next waiter.
    const auto f = run.failed();
    const bool timed_out = f && run.err == ETIMEDOUT;
    run.expect(run.result("first") == (timed_out ? 0 : 1),
               "the wait gave " + std::to_string(run.result("first")));
    run.expect(run.result("mutex_free") == 1, "the flags' mutex was left held");
    run.expect(run.result("bit_left") == (timed_out ? 1 : 0),
               "the posted bit is " + std::string(run.result("bit_left") ? "left" : "gone"));
    run.expect(run.result("next") == (timed_out ? 1 : 0),
               "the next wait gave " + std::to_string(run.result("next")));
  };
  return s;
}

Scenario msglist_get(bool timed) {
  Scenario s;
  s.name = std::string("toolkit wait: message list") + (timed ? ", timed" : "");
  s.program = timed ? "msglist-get-timed" : "msglist-get";
  s.calls = {SYS_futex};
  s.signal_for = [](const IpcCall&) { return SIGINT; };
  s.judge = [](Run& run) {
    const auto f = run.failed();
    const bool timed_out = f && run.err == ETIMEDOUT;
    run.expect(run.result("first") == (timed_out ? 0 : 1) && run.result("first_data") == (timed_out ? 0 : 1),
               "the get gave " + std::to_string(run.result("first")));
    run.expect(run.result("mutex_free") == 1, "the list's mutex was left held");
    run.expect(run.result("left") == (timed_out ? 1 : 0),
               "the list holds " + std::to_string(run.result("left")) + " messages");
    run.expect(run.result("next") == (timed_out ? 1 : 0) && run.result("next_data") == (timed_out ? 1 : 0),
               "the next get gave " + std::to_string(run.result("next")));
  };
  return s;
}

Scenario sleeps() {
  Scenario s;
  s.name = "toolkit wait: quick-control gate and sleep";
  s.program = "sleeps";
  s.calls = {SYS_nanosleep, SYS_clock_nanosleep};
  s.signal_for = [](const IpcCall&) { return SIGINT; };
  s.judge = [](Run& run) {
    // The gate sleeps on after a signal, its three steps whole, then gives
    // up; the plain sleep reports the signal.
    const auto f = run.failed();
    const bool sleep_cut = f && has(f->detail, "50 ms");
    run.expect(run.result("gate") == 1 && run.result("cleared") == 1,
               "the gate's wait gave " + std::to_string(run.result("gate")));
    run.expect(count_of(run.err_text(), "[strm_main] [QCTRLRUN]: tmpWaitCounter=") == 3,
               "the gate did not count three steps");
    run.expect(run.result("slept") == (sleep_cut ? -1 : 0),
               "the sleep gave " + std::to_string(run.result("slept")));
    run.expect(run.result("next_slept") == 0,
               "the next sleep gave " + std::to_string(run.result("next_slept")));
  };
  return s;
}

// ---- the segment registry and a lock set's removal ----

Scenario registry() {
  Scenario s;
  s.name = "segment registry and lock removal";
  s.program = "registry";
  s.calls = {SYS_shmget, SYS_shmat, SYS_shmdt, SYS_shmctl, SYS_semget, SYS_semctl, SYS_semop, SYS_semtimedop};
  s.prepare = fresh_device;
  s.judge = [](Run& run) {
    const auto r = [&run](const std::string& n) { return run.result(n); };
    // The registry's rules decide what each step gives after the failure:
    // a failed shmget leaves the row without an id (its detach and removal
    // then give 0 without a call), a failed shmat leaves the id and the
    // row's attached state; an attached row attaches without a call.
    // Expected results per failed call of the first round, in its order:
    // created, detached, attached, detached again, removed, lock set made,
    // lock set removed (0 ok, -1 failed, -2 not tried).
    // set_left: a set made but not handed over stays, as the Part's
    // failed SETVAL leaves it.
    struct Row {
      const char* call;
      int created, detached, attached, detached_again, removed, sem, sem_removed, set_left;
    };
    static constexpr Row kRows[] = {
        {"shmget", 1, 1, 1, 1, 1, 1, 0, 0},       // the exclusive create: the open makes it
        {"shmat", 0, 0, 1, 1, 1, 1, 0, 0},        // the create's attach
        {"shmdt", 1, 0, 1, 1, 1, 1, 0, 0},        // the detach: still attached
        {"shmget", 1, 1, 0, 0, 0, 1, 0, 0},       // the attach's get: no id left
        {"shmat", 1, 1, 0, 0, 1, 1, 0, 0},        // the attach's attach
        {"shmdt", 1, 1, 1, 0, 1, 1, 0, 0},        // the second detach
        {"shmctl", 1, 1, 1, 1, 0, 1, 0, 0},       // the removal
        {"semget", 1, 1, 1, 1, 1, 0, -2, 0},      // the set's exclusive create
        {"semctl", 1, 1, 1, 1, 1, 0, -2, 1},      // its value read
        {"semctl", 1, 1, 1, 1, 1, 0, -2, 1},      // its state read
        {"semtimedop", 1, 1, 1, 1, 1, 0, -2, 1},  // its first marking
        {"semctl", 1, 1, 1, 1, 1, 1, -1, 1},      // its removal
    };
    Row want{"", 1, 1, 1, 1, 1, 1, 0, 0};
    if (!run.baseline) {
      const long at = run.inject_at;
      if (at < 0 || at >= static_cast<long>(std::size(kRows)) || run.planned.name != kRows[at].call) {
        run.problem("the registry's calls are not in the order this judge knows");
        return;
      }
      want = kRows[at];
      // EEXIST on an exclusive create is what a peer's create gives: the
      // open that follows finds nothing and the create is tried again.
      if (run.err == EEXIST) want = Row{"", 1, 1, 1, 1, 1, 1, 0, 0};
    }
    run.expect(r("created") == want.created, "the create gave " + std::to_string(r("created")));
    run.expect(r("attachments_after_create") == want.created,
               "the create's result does not match the kernel");
    run.expect(r("written") == want.created, "the write does not follow the create");
    run.expect(r("detached") == want.detached, "the detach gave " + std::to_string(r("detached")));
    run.expect(r("attachments_after_detach") == (want.created && want.detached ? 0
                                                 : want.created                ? 1
                                                                               : 0),
               "the detach's result does not match the kernel");
    run.expect(r("attached") == want.attached, "the attach gave " + std::to_string(r("attached")));
    run.expect(r("read") == (want.attached && want.created),
               "the read does not follow the write and the attach");
    run.expect(r("detached_again") == want.detached_again,
               "the second detach gave " + std::to_string(r("detached_again")));
    run.expect(r("removed") == want.removed, "the removal gave " + std::to_string(r("removed")));
    run.expect(r("segment_left") == (want.removed ? 0 : 1), "the removal's result does not match the kernel");
    run.expect(r("sem") == want.sem, "the lock set's creation gave " + std::to_string(r("sem")));
    run.expect(r("sem_removed") == want.sem_removed,
               "the set's removal gave " + std::to_string(r("sem_removed")));
    run.expect(r("set_left") == want.set_left,
               "the lock set is " + std::string(r("set_left") ? "left" : "gone"));
    run.expect(has(run.out(), "semapho free fail\n") == (want.sem_removed == -1),
               "the removal's failure line is wrong");
    for (const char* n : {"next_created", "next_written", "next_detached", "next_attached", "next_read",
                          "next_detached_again", "next_removed", "next_sem"})
      run.expect(r(n) == 1, std::string("the next round failed: ") + n);
    run.expect(r("next_segment_left") == 0 && r("next_sem_removed") == 0 && r("next_set_left") == 0,
               "the next round's removals failed");
  };
  return s;
}

// ---- a whole upload with its reload round ----

// The picture service's side of the queue: takes each request and answers
// it with 288 bytes of type 46.
class PictureService {
 public:
  PictureService() {
    thread_ = std::thread([this] {
      struct {
        long type;
        char text[kReloadSize];
      } msg{};
      while (!stop_) {
        const int id = msg_id_of(kPictureQueue);
        const ssize_t n = id < 0 ? -1 : ::msgrcv(id, &msg, sizeof msg.text, kReloadRequestType, IPC_NOWAIT);
        if (n < 0) {
          ++empty_polls_;
          sleep_ms(1);
          continue;
        }
        if (n != static_cast<ssize_t>(kReloadSize)) ++wrong_;
        msg.type = kReloadAnswerType;
        ::msgsnd(id, &msg, kReloadSize, IPC_NOWAIT);
        ++requests_;
      }
    });
  }
  ~PictureService() {
    stop_ = true;
    thread_.join();
  }
  PictureService(const PictureService&) = delete;
  PictureService& operator=(const PictureService&) = delete;
  int requests() const { return requests_; }
  int wrong() const { return wrong_; }
  // Waits until a request sent before now has been taken: the queue was
  // found empty a few times since.
  void settle() const {
    const long from = empty_polls_;
    while (empty_polls_ < from + 3) sleep_ms(1);
  }

 private:
  std::atomic<long> empty_polls_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> wrong_{0};
  std::thread thread_;
};

const std::string& upload_body() {
  static const std::string body = test::multipart("image/jpeg", test::tiny_jpeg(1920, 1080));
  return body;
}

test::FcgiParams upload_params() {
  return {{"REQUEST_URI", "/cgi/loadpicture.cgi"},
          {"REQUEST_METHOD", "POST"},
          {"CONTENT_LENGTH", std::to_string(upload_body().size())},
          {"CONTENT_TYPE", "multipart/form-data; boundary=----WebKitFormBoundaryq7Xa2b"}};
}

// One upload within limit_ms; the responder is killed when it does not
// answer in time. The reply and the seconds it took.
std::pair<std::optional<std::string>, double> upload(Run& run, int limit_ms) {
  std::mutex m;
  std::condition_variable cv;
  bool answered = false;
  std::optional<std::string> reply;
  const double t0 = now_s();
  std::thread client([&] {
    auto r = test::fcgi_request(run.listener->path, upload_params(), upload_body());
    std::lock_guard<std::mutex> lock(m);
    reply = std::move(r);
    answered = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return answered; })) {
      lock.unlock();
      run.problem("no reply within " + std::to_string(limit_ms) + " ms: the upload hangs");
      run.kill();
    }
  }
  client.join();
  return {reply, now_s() - t0};
}

bool success(const std::optional<std::string>& reply) { return reply && has(*reply, "STATUS: 200"); }

constexpr const char* kNoAnswerLine =
    "[request_picture_reload] No answer from the picture service within 10 s\n";

Scenario upload_scenario() {
  Scenario s;
  s.name = "upload with its reload round";
  s.bound_ms = 2 * kUploadBoundMs;
  s.calls = {SYS_futex, SYS_msgsnd,     SYS_msgrcv, SYS_msgget, SYS_msgctl,
             SYS_semop, SYS_semtimedop, SYS_shmget, SYS_shmat};
  // The responder handles one signal, the reload round's SIGALRM; outside
  // the round it handles none, and a wait there is failed without one.
  s.signal_for = [](const IpcCall& c) { return c.name == "msgsnd" || c.name == "msgrcv" ? SIGALRM : 0; };
  s.prepare = [](Run& run) {
    set_up_store(run);
    qorn_shm_set_picture_enable(1);
    // An answer left by a round that gave up: the next round drains it.
    run.expect(put_message(kPictureQueue, kReloadAnswerType, kReloadSize),
               "the stale answer could not be queued");
  };
  s.drive = [](Run& run) {
    PictureService service;
    // The record locks are held and let go by one thread: a robust mutex
    // is its owner's to unlock.
    std::promise<void> holding;
    std::thread releaser([&] {
      RecordLocks locks;
      const std::string held =
          locks.lock(RecordLocks::kLastMemory, 1000) + locks.lock(RecordLocks::kStatus, 1000);
      run.expect(held.empty(), "the record locks could not be held: " + held);
      const unsigned char type_before = static_cast<unsigned char>(read_records().last_memory[6731]);
      holding.set_value();
      // Publication waits for the last-memory lock, then for the status
      // lock; nothing may change under a lock held here.
      const auto futex = [](const IpcCall& c) { return c.name == "futex wait"; };
      const long first = run.wait_entry(0, futex, 10000);
      run.expect(first >= 0, "the responder never waited for the last-memory lock");
      sleep_ms(kHoldOnMs);
      run.expect(static_cast<unsigned char>(read_records().last_memory[6731]) == type_before,
                 "the picture type was written while another process held the last-memory lock");
      locks.unlock(RecordLocks::kLastMemory);
      const long second = run.wait_entry(static_cast<std::size_t>(first + 1), futex, 10000);
      if (second >= 0) sleep_ms(kHoldOnMs);
      run.expect(read_records().system_status[0] == 0,
                 "the update request was set while another process held the status lock");
      locks.unlock(RecordLocks::kStatus);
      // A request that never left gets no answer: the round's alarm ends
      // the wait. Sent here after a short look, except once, where the
      // round's own timer is waited for.
      if (!run.baseline && run.planned.name == "msgsnd" && run.err != EINTR && !run.real_bound) {
        const long wait = run.wait_entry(
            0, [](const IpcCall& c) { return c.name == "msgrcv" && c.blocking; }, 10000);
        if (wait >= 0) {
          sleep_ms(300);
          if (service.requests() == 0) ::kill(run.pid, SIGALRM);
        }
      }
    });
    holding.get_future().wait();
    const auto [first, seconds] = upload(run, kUploadBoundMs);
    releaser.join();
    service.settle();
    run.facts["first_ok"] = success(first);
    run.facts["first_ms"] = static_cast<long>(seconds * 1000);
    run.facts["requests_first"] = service.requests();
    run.facts["calls_of_first_upload"] = static_cast<long>(run.entry_count());
    if (!run.killed) {
      RecordLocks after;
      for (auto w : {RecordLocks::kLastMemory, RecordLocks::kStatus}) {
        const std::string why = after.try_whole(w, 1000);
        run.expect(why.empty(), "a record lock after the upload: " + why);
      }
      run.records = read_records();
      // The next upload, once the fault is gone.
      const auto [second, seconds2] = upload(run, kUploadBoundMs);
      service.settle();
      run.facts["second_ok"] = success(second);
      run.facts["requests_second"] = service.requests() - run.facts["requests_first"];
      run.notes["left"] = "";
      for (const auto& [type, length] : drain_queue(kPictureQueue))
        run.notes["left"] += std::to_string(type) + ":" + std::to_string(length) + " ";
    }
    run.facts["wrong_requests"] = service.wrong();
    run.kill();
  };
  auto expected = std::make_shared<Records>();
  s.judge = [expected](Run& run) {
    const auto f = run.failed();
    if (run.baseline) *expected = run.records;
    // Publication reports nothing: every upload is answered with success.
    run.expect(run.facts["first_ok"] == 1, "the upload was not answered with success");
    run.expect(run.facts["first_ms"] < kUploadBoundMs,
               "the upload took " + std::to_string(run.facts["first_ms"]) + " ms");
    if (run.real_bound)
      run.expect(run.facts["first_ms"] >= kReloadBoundMs - 500,
                 "the round gave up before its bound: " + std::to_string(run.facts["first_ms"]) + " ms");
    run.expect(run.facts["second_ok"] == 1, "the next upload was not answered with success");
    run.expect(read_file(kImages + "/CustomImage.jpg") == test::tiny_jpeg(1920, 1080) &&
                   read_file("/qorn/CustomImage.jpg") == test::tiny_jpeg(1920, 1080),
               "the picture is not in place");
    run.expect(run.records == *expected,
               "the records after the upload differ: " + records_difference(run.records, *expected));
    const bool send_failed = is(f, "msgsnd");
    run.expect(run.facts["requests_first"] == (send_failed ? 0 : 1),
               "the picture service got " + std::to_string(run.facts["requests_first"]) + " requests");
    run.expect(run.facts["requests_second"] == 1, "the next upload's request did not arrive once");
    run.expect(run.facts["wrong_requests"] == 0, "a request was not 288 bytes");
    // The round ends by its alarm when the request never left or its wait
    // was interrupted; otherwise it says nothing.
    const bool alarm = send_failed || (is(f, "msgrcv") && f->blocking && run.err == EINTR);
    const std::size_t lines = count_of(run.err_text(), kNoAnswerLine);
    run.expect(lines == (alarm ? 1u : 0u), std::to_string(lines) + " \"No answer\" lines");
    run.expect(run.notes["left"].empty(),
               "the queue holds \"" + run.notes["left"] + "\" after the next upload");
  };
  return s;
}

// ---- the responder's start-up, then uploads ----

Scenario responder_start_up() {
  Scenario s;
  s.name = "responder start-up, then uploads";
  s.count_from_start = true;
  s.bound_ms = 2 * kUploadBoundMs;
  s.calls = {SYS_shmget, SYS_shmat, SYS_semget, SYS_semctl, SYS_semop, SYS_semtimedop, SYS_msgget};
  s.worth = [](const IpcCall& c) {
    return c.name != "msgget" || has(c.detail, "0x55022001") || has(c.detail, "0x55022009");
  };
  s.prepare = [](Run& run) {
    set_up_store(run);
    qorn_shm_set_picture_enable(1);
  };
  s.drive = [](Run& run) {
    PictureService service;
    for (const char* which : {"first", "second"}) {
      const int before = service.requests();
      const auto [reply, seconds] = upload(run, kUploadBoundMs);
      service.settle();
      run.facts[std::string(which) + "_ok"] = success(reply);
      run.facts[std::string(which) + "_ms"] = static_cast<long>(seconds * 1000);
      run.facts[std::string(which) + "_requests"] = service.requests() - before;
      if (run.killed) return;
      if (std::string(which) == "first") run.records = read_records();
    }
    run.facts["left"] = static_cast<long>(drain_queue(kPictureQueue).size());
    run.kill();
  };
  auto expected = std::make_shared<Records>();
  s.judge = [expected](Run& run) {
    if (run.baseline) *expected = run.records;
    const auto f = run.failed();
    const auto id_of = [&f](const std::string& prefix) {
      return f && f->detail.starts_with(prefix) ? std::atol(f->detail.c_str() + prefix.size()) : -2L;
    };
    // What start-up could not attach or create: the open of a segment (the
    // exclusive create fails in any case here, the store exists) or its
    // attach.
    const auto segment_failed = [&](std::uint32_t key) {
      return (is(f, "shmget", hex_key(key)) && !has(f->detail, "IPC_EXCL")) ||
             (is(f, "shmat") && id_of("id ") == shm_id_of(key));
    };
    const bool record_failed = segment_failed(QORN_SHM_KEY_LAST_MEMORY) ||
                               segment_failed(QORN_SHM_KEY_TMP_NEW_SETTING) ||
                               segment_failed(QORN_SHM_KEY_SYSTEM_STATUS);
    const bool table_failed = segment_failed(QORN_SHM_KEY_MESSAGE_QUEUE);
    const bool queue_failed = is(f, "msgget", "0x55022001");
    const std::string err = run.err_text();
    run.expect(count_of(err, "[qorn_shm_init] Create share memory failed\n") == (record_failed ? 1u : 0u),
               "the start-up's record failure lines are wrong");
    run.expect(count_of(err, "[src/Qlib_mq:13] Create share memory fail\n") == (table_failed ? 1u : 0u),
               "the start-up's table failure line is wrong");
    // A record that failed at start is attached by the first upload.
    for (const char* which : {"first", "second"}) {
      const std::string w = which;
      run.expect(run.facts[w + "_ok"] == 1, "the " + w + " upload was not answered with success");
      run.expect(run.facts[w + "_ms"] < kUploadBoundMs,
                 "the " + w + " upload took " + std::to_string(run.facts[w + "_ms"]) + " ms");
      // The queue layer is taken up at start only (its results are
      // ignored): without it, no request is sent and nothing waited for.
      run.expect(run.facts[w + "_requests"] == (table_failed || queue_failed ? 0 : 1),
                 "the picture service got " + std::to_string(run.facts[w + "_requests"]) +
                     " requests for the " + w + " upload");
    }
    run.expect(run.records == *expected,
               "the records after the upload differ: " + records_difference(run.records, *expected));
    run.expect(count_of(err, kNoAnswerLine) == 0, "a round waited for its bound");
    run.expect(run.facts["left"] == 0, "messages are left on the picture service's queue");
  };
  return s;
}

std::vector<Scenario> scenarios() {
  return {startup_first(),
          startup_second(),
          accessor(),
          log_scenario({"event line", "event", kEvtKey, {kEvtKey}}),
          log_scenario({"debug line with a save", "debug", kDbgKey, {kDbgKey, kEvtKey}}),
          log_scenario({"Parlowire line", "parlowire", kDbgKey, {kDbgKey}}),
          upload_scenario(),
          responder_start_up(),
          queue(),
          sem_lock(),
          named_lock(),
          thread_mutex(),
          sem_wait(false),
          sem_wait(true),
          event_wait(false),
          event_wait(true),
          msglist_get(false),
          msglist_get(true),
          sleeps(),
          registry()};
}

int explore_main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    g_verbose = g_verbose || std::string(argv[i]) == "--verbose";
    if (std::string(argv[i]) == "--only" && i + 1 < argc) g_only = argv[i + 1];
  }
  // A traced program cannot be stopped by the leak checker's own tracer.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  ::setenv("ASAN_OPTIONS", (asan.empty() ? "" : asan + ":").append("detect_leaks=0").c_str(), 1);
  // The library prints its messages on standard output; ours go in order.
  std::cout << std::unitbuf;
  const double t0 = now_s();
  Tally tally;
  for (const Scenario& s : scenarios()) {
    if (s.name.find(g_only) == std::string::npos) continue;
    explore(s, tally);
  }
  const bool cleaned = qorn::test::fresh_store();

  std::cout << "covered: call, errno: scenarios" << std::endl;
  for (const auto& [call, errs] : tally.coverage) {
    for (const auto& [err, where] : errs) {
      std::cout << "  " << call << " " << errno_name(err) << ":";
      for (const std::string& w : where) std::cout << " [" << w << "]";
      std::cout << std::endl;
    }
  }
  std::cout << static_cast<int>(now_s() - t0) << " s" << std::endl;
  std::cout << "injected IPC errors: " << tally.checked << " checked, " << tally.violations << " violations"
            << std::endl;
  return tally.violations == 0 && tally.checked > 0 && cleaned ? 0 : 1;
}

}  // namespace
}  // namespace qorn::ipcfault

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "run") return qorn::ipcfault::program_main(argc, argv);
  return qorn::ipcfault::explore_main(argc, argv);
}
