// Pulls the plug at every step of an upload and of the log writers, on
// paper: the real programs run traced, their file-system steps are
// recorded, and every state that a conservative file system may leave at
// each step (see crash_model.h) is checked, then handed to what the device
// runs once the power is back. The same tracer fails each file call of an
// upload in turn with EIO and ENOSPC.
//
// A scenario stops at its first state (or failed call) with violations:
// they are printed and the run ends there, failed. The rest of its states
// would only repeat the finding, for as long as a time-out allows.
//
//   crash_explore [--seed N] [--verbose] [--only TEXT]
//                                   the whole run (inside qorn_sandbox), or
//                                   the scenarios whose name holds TEXT
//   crash_explore log WHAT ...      a log writer, run traced by the above
#include <qorn/logging.h>
#include <qorn/shm_store.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/unique_fd.h"
#include "crash_model.h"
#include "fcgi_client.h"
#include "tracer.h"
#include "upload_fixtures.h"

namespace qorn::crash {
namespace {

using test::FcgiParams;

// States drawn at a crash point whose states are too many to visit all;
// fewer where each state is a 4 MiB log saved again by the next writer.
constexpr std::size_t kStatesPerPoint = 600;
constexpr std::size_t kStatesPerPointLargeLogs = 400;
constexpr off_t kFull = 4194304;

const std::string kImages = "/var/www/images";
const std::string kElog = "/var/www/elog";

std::string self_dir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  std::string exe(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  return exe.substr(0, exe.rfind('/'));
}

std::string self_exe() { return self_dir() + "/crash_explore"; }

// ---- the log writers, as a process of the device runs them ----

int log_main(int argc, char** argv) {
  const std::string what = argc > 2 ? argv[2] : "";
  qorn_shm_init();
  qorn_shm_set_debug_log_mode(7);
  // qorn1.log current, as in a fresh store.
  qorn_shm_set_debug_log_index(0);
  if (what == "lines") {  // plain appends to every log
    for (int i = 0; i < 3; ++i) {
      qorn_event_log(3, 2, 9, "event line %d", i);
      qorn_debug_print(QORN_DBG_TO_LOG, "crash", "debug line %d", i);
      qorn_debug_print(QORN_DBG_TO_PARLOWIRE, "crash", "voice line %d", i);
    }
  } else if (what == "event") {
    qorn_event_log(4, 4, 5, "rotating event");
    qorn_event_log(4, 4, 5, "second event");
  } else if (what == "debug") {
    qorn_debug_print(QORN_DBG_TO_LOG, "crash", "line after the switch");
  } else if (what == "parlowire") {
    qorn_debug_print(QORN_DBG_TO_PARLOWIRE, "crash", "line that fills the file");
    qorn_debug_print(QORN_DBG_TO_PARLOWIRE, "crash", "line after the move");
  } else if (what == "recover" && argc > 3) {
    qorn_event_log(2, 2, 9, "after power returns %s event", argv[3]);
    qorn_debug_print(QORN_DBG_TO_LOG, nullptr, "after power returns %s debug", argv[3]);
    qorn_debug_print(QORN_DBG_TO_PARLOWIRE, nullptr, "after power returns %s voice", argv[3]);
  } else {
    return 2;
  }
  return 0;
}

// ---- bookkeeping ----

struct Tally {
  std::size_t states = 0;
  std::size_t violations = 0;
  std::size_t injected = 0;
  std::size_t injected_violations = 0;
  std::size_t reported = 0;
};

// Evidence in a bounded length: a reply or a text of megabytes would bury
// the finding.
std::string clipped(const std::string& text) {
  constexpr std::size_t kMax = 300;
  if (text.size() <= kMax) return text;
  return text.substr(0, kMax) + "... (" + std::to_string(text.size()) + " bytes in all)";
}

bool failed(const Tally& tally) { return tally.violations > 0 || tally.injected_violations > 0; }

void report(Tally& tally, const std::string& scenario, std::size_t point, const std::vector<FsOp>& ops,
            const std::string& what) {
  // The first few in full; the rest only count.
  if (++tally.reported > 20) return;
  std::cout << "VIOLATION [" << scenario << "] crash after step " << point;
  if (point > 0 && point <= ops.size()) std::cout << " (" << clipped(ops[point - 1].call) << ")";
  std::cout << ": " << clipped(what) << std::endl;
}

// A file's content in an image, or null when the file is missing.
using Content = const std::string*;

Content file_in(const FsImage& image, const std::string& path) {
  const auto it = image.files.find(path);
  return it == image.files.end() ? nullptr : &it->second;
}

bool same(Content a, Content b) { return a == b || (a && b && *a == *b); }

std::string describe(Content c) {
  if (!c) return "missing";
  if (c->empty()) return "empty";
  return std::to_string(c->size()) + " bytes";
}

bool is_temp_name(const std::string& name) { return name.starts_with(".") && name.ends_with(".part"); }

std::vector<std::string> temps_in(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& n : test::dir_entries(dir)) {
    if (is_temp_name(n)) found.push_back(dir + "/" + n);
  }
  return found;
}

std::string read_file(const std::string& path) {
  std::string body;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) body.append(buf, n);
    std::fclose(f);
  }
  return body;
}

double g_started = 0;
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
bool g_verbose = false;
std::string g_only;  // runs only the scenarios whose name holds this text
bool chosen(const std::string& name) { return name.find(g_only) != std::string::npos; }

// Adds a scenario's states to the tally and prints its line.
void close_scenario(Tally& tally, const std::string& name, std::size_t steps, std::size_t states,
                    std::size_t recoveries, std::size_t violations_before) {
  tally.states += states;
  std::cout << "[" << name << "] " << steps << " steps recorded, " << states << " crash states, "
            << recoveries << " distinct after-power-returns runs, " << tally.violations - violations_before
            << " violations, at " << now_seconds() - g_started << " s" << std::endl;
}

void print_steps(const std::string& name, const std::vector<FsOp>& ops) {
  if (!g_verbose) return;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    std::cout << "  [" << name << "] step " << i + 1 << ": " << ops[i].call;
    if (ops[i].kind == FsOp::kWrite) std::cout << " " << ops[i].bytes.size() << " bytes at " << ops[i].offset;
    std::cout << std::endl;
  }
}

std::size_t image_hash(const FsImage& image) {
  std::size_t h = 0;
  for (const auto& [path, content] : image.files) {
    h = h * 1000003 ^ std::hash<std::string>()(path);
    h = h * 1000003 ^ std::hash<std::string_view>()(content);
  }
  for (const std::string& d : image.dirs) h = h * 1000003 ^ std::hash<std::string>()(d);
  return h;
}

// ---- uploads through the real responder ----

struct Pictures {
  std::string jpeg[3];  // old, new, next
  std::string bmp[3];
};

std::string make_picture(const std::string& dir, const std::string& gradient, const std::string& format,
                         const std::vector<std::string>& options) {
  static int serial = 0;
  const std::string path = dir + "/picture-" + std::to_string(++serial);
  std::vector<std::string> argv = {"convert", "-size", "1920x1080", gradient, "-strip"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(format + path);
  if (test::run_program(argv) != 0) return {};
  std::string body = read_file(path);
  ::unlink(path.c_str());
  return body;
}

FcgiParams upload_params(const std::string& body) {
  return {{"REQUEST_URI", "/cgi/loadpicture.cgi"},
          {"REQUEST_METHOD", "POST"},
          {"CONTENT_LENGTH", std::to_string(body.size())},
          {"CONTENT_TYPE", "multipart/form-data; boundary=----WebKitFormBoundaryq7Xa2b"}};
}

std::string upload_body(bool jpeg, const std::string& picture) {
  return test::multipart(jpeg ? "image/jpeg" : "image/bmp", picture);
}

bool success_reply(const std::optional<std::string>& reply) {
  return reply && reply->find("STATUS: 200") != std::string::npos;
}
bool failure_reply(const std::optional<std::string>& reply) {
  return reply && reply->find("STATUS: 400") != std::string::npos;
}

// A listening socket in a private folder, handed to a traced responder.
struct Listener {
  std::string dir;
  std::string path;
  UniqueFd fd;
  Listener() {
    char templ[] = "/tmp/qorn-crash-XXXXXX";
    if (!::mkdtemp(templ)) return;
    dir = templ;
    path = dir + "/app.sock";
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 4) != 0) {
      fd.reset();
    }
  }
  ~Listener() {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
};

// One upload served by a traced responder.
TraceResult traced_upload(const std::string& body, std::optional<std::string>& reply, long inject_at = -1,
                          int inject_errno = 0) {
  Listener listener;
  TraceOptions options;
  options.stdin_fd = listener.fd.get();
  options.inject_at = inject_at;
  options.inject_errno = inject_errno;
  options.during = [&](pid_t pid) {
    reply = test::fcgi_request(listener.path, upload_params(body), body);
    ::kill(pid, SIGKILL);
  };
  return trace_program({self_dir() + "/loadpicture"}, options);
}

struct UploadScenario {
  std::string name;
  bool jpeg;
  bool old_jpeg;  // pictures in place before the upload
  bool old_bmp;
};

void set_up_pictures(const UploadScenario& s, const Pictures& p) {
  FsImage image;
  image.dirs = {"/qorn", "/var/www", kImages};
  if (s.old_jpeg) {
    image.files[kImages + "/CustomImage.jpg"] = p.jpeg[0];
    image.files["/qorn/CustomImage.jpg"] = p.jpeg[0];
  }
  if (s.old_bmp) {
    image.files[kImages + "/CustomImage.bmp"] = p.bmp[0];
    image.files["/qorn/CustomImage.bmp"] = p.bmp[0];
  }
  write_image(image);
}

const char* kPicturePaths[] = {"/var/www/images/CustomImage.jpg", "/var/www/images/CustomImage.bmp",
                               "/qorn/CustomImage.jpg", "/qorn/CustomImage.bmp"};

void explore_upload(const UploadScenario& s, const Pictures& p, test::FcgiApp& recovery, std::mt19937_64& rng,
                    Tally& tally) {
  set_up_pictures(s, p);
  const Snapshot before = take_snapshot();
  std::optional<std::string> reply;
  TraceResult trace = traced_upload(upload_body(s.jpeg, s.jpeg ? p.jpeg[1] : p.bmp[1]), reply);
  if (!trace.error.empty() || !success_reply(reply)) {
    ++tally.violations;
    std::cout << "[" << s.name << "] the recorded upload failed: " << trace.error << " "
              << clipped(reply.value_or("(no reply)")) << std::endl;
    return;
  }
  print_steps(s.name, trace.ops);
  const CrashModel model(before, trace.ops);
  const FsImage after = model.logical(trace.ops.size());
  std::size_t replied_at = trace.ops.size() + 1;
  for (std::size_t i = 0; i < trace.ops.size(); ++i) {
    if (trace.ops[i].kind == FsOp::kReply) {
      replied_at = i + 1;
      break;
    }
  }
  const std::string& next = s.jpeg ? p.jpeg[2] : p.bmp[2];
  const std::string next_body = upload_body(s.jpeg, next);
  const std::string own_image = s.jpeg ? kPicturePaths[0] : kPicturePaths[1];
  const std::string own_copy = s.jpeg ? kPicturePaths[2] : kPicturePaths[3];
  std::map<std::size_t, bool> recovered;  // image hash -> passed
  std::size_t states = 0;
  const std::size_t violations_before = tally.violations;
  bool stop = false;  // at the first state with violations
  for (std::size_t k = 0; k < model.points() && !stop; ++k) {
    model.explore(k, kStatesPerPoint, rng, [&](const FsImage& state) {
      if (stop) return;
      ++states;
      bool ok = true;
      for (const char* path : kPicturePaths) {
        const Content old = file_in(before.image, path);
        const Content neu = file_in(after, path);
        const Content now = file_in(state, path);
        if (!same(now, old) && !same(now, neu)) {
          report(tally, s.name, k, trace.ops,
                 std::string(path) + " is neither old nor new: " + describe(now));
          ok = false;
        } else if (k >= replied_at && !same(now, neu)) {
          report(tally, s.name, k, trace.ops, std::string(path) + " is not the new one after the reply");
          ok = false;
        }
      }
      // Then the device comes back and takes the next upload.
      const std::size_t h = image_hash(state);
      auto seen = recovered.find(h);
      if (seen == recovered.end()) {
        write_image(state);
        const auto answer = test::fcgi_request(recovery.socket_path(), upload_params(next_body), next_body);
        bool good = true;
        std::string why;
        if (!success_reply(answer)) why = "the next upload was not answered with success";
        if (read_file(own_image) != next || read_file(own_copy) != next)
          why = "the next upload's picture is not in place";
        for (const std::string& dir : {kImages, std::string("/qorn")}) {
          for (const std::string& t : temps_in(dir))
            why = "a temporary file remains after the next upload: " + t;
        }
        if (!why.empty()) {
          report(tally, s.name, k, trace.ops, why);
          good = false;
        }
        seen = recovered.emplace(h, good).first;
      }
      if (!ok || !seen->second) {
        ++tally.violations;
        stop = true;
      }
    });
  }
  close_scenario(tally, s.name, trace.ops.size(), states, recovered.size(), violations_before);
}

void inject_upload(const UploadScenario& s, const Pictures& p, Tally& tally) {
  const std::string body = upload_body(s.jpeg, s.jpeg ? p.jpeg[1] : p.bmp[1]);
  set_up_pictures(s, p);
  const Snapshot before = take_snapshot();
  std::optional<std::string> reply;
  const TraceResult baseline = traced_upload(body, reply);
  const std::string target = s.jpeg ? kPicturePaths[0] : kPicturePaths[1];
  const std::string copy = s.jpeg ? kPicturePaths[2] : kPicturePaths[3];
  const Content new_image = s.jpeg ? &p.jpeg[1] : &p.bmp[1];
  for (std::size_t i = 0; i < baseline.file_calls.size() && !failed(tally); ++i) {
    for (int err : {EIO, ENOSPC}) {
      write_image(before.image);
      std::optional<std::string> answer;
      const TraceResult run = traced_upload(body, answer, static_cast<long>(i), err);
      ++tally.injected;
      const FsImage now = take_snapshot().image;
      std::string why;
      // The run is judged by the call it failed, which need not be the
      // baseline's call of the same number: a log line or a time-dependent
      // step can shift the calls of one run against another's. Calls up to
      // the rename into place belong to storing the picture; their failure
      // leaves the picture as it was and the upload is refused.
      const std::string call = run.injected.empty() ? baseline.file_calls[i] : run.injected;
      bool stored_before = false;
      for (std::size_t j = 0; j < i && j < run.file_calls.size(); ++j) {
        if (run.file_calls[j].starts_with("rename") && run.file_calls[j].find(kImages) != std::string::npos)
          stored_before = true;
      }
      // The walk down to the images folder ("/var", "/var/www", the folder
      // itself, and its listing for leftovers) is the store's as well, but a
      // log writer opens /var/www the same way and the listing is only a
      // clean-up: a failure there may refuse the upload or not touch it. The
      // reply must match what was stored either way (checked below).
      std::string path = call.substr(std::min(call.find(' '), call.size() - 1) + 1);
      if (path.ends_with("/.")) path.resize(path.size() - 2);
      const bool on_the_way = !stored_before && (path == kImages || kImages.starts_with(path + "/"));
      const bool refuses = !stored_before && path.starts_with(kImages + "/");
      if (run.injected.empty()) why = "the call was not reached";
      for (const char* path : kPicturePaths) {
        const Content was = file_in(before.image, path);
        const Content is = file_in(now, path);
        if (!same(is, was) && !(same(is, new_image) && (path == target || path == copy))) {
          why = std::string(path) + " is neither old nor new: " + describe(is);
        }
      }
      const bool stored = same(file_in(now, target), new_image);
      if (refuses && !failure_reply(answer)) why = "a failed store is not answered with the failure reply";
      if (!refuses && !on_the_way && !success_reply(answer))
        why = "a failure outside the store changed the reply";
      if (success_reply(answer) != stored) why = "the reply does not match the stored picture";
      for (const std::string& dir : {kImages, std::string("/qorn")}) {
        for (const std::string& t : temps_in(dir)) why = "a temporary file remains: " + t;
      }
      if (!why.empty()) {
        ++tally.injected_violations;
        if (++tally.reported <= 20) {
          std::cout << "VIOLATION [" << s.name << "] " << clipped(call) << " failing with "
                    << std::strerror(err) << ": " << clipped(why) << std::endl;
        }
        break;
      }
    }
  }
  std::cout << "[" << s.name << "] " << baseline.file_calls.size()
            << " file calls, each failed with EIO and ENOSPC"
            << (failed(tally) ? " until the first violation" : "") << ", at " << now_seconds() - g_started
            << " s" << std::endl;
}

// ---- the log writers ----

struct LogScenario {
  std::string name;
  std::string writer;              // the argument of "crash_explore log"
  FsImage before;                  // the folders before the writer runs
  std::vector<std::string> whole;  // files that must be the old or the new one, never torn
  std::size_t limit = kStatesPerPoint;
};

std::string lines(const std::string& prefix, std::size_t bytes) {
  std::string out;
  for (int n = 0; out.size() < bytes; ++n)
    out += "[2024-05-01 10:00:00] " + prefix + " " + std::to_string(n) + "\n";
  return out;
}

// Lines of exactly bytes bytes in all.
std::string exact_lines(const std::string& prefix, std::size_t bytes) {
  std::string out = lines(prefix, bytes > 200 ? bytes - 200 : 0);
  while (!out.empty() && out.size() > bytes - 100) out.erase(out.rfind('\n', out.size() - 2) + 1);
  const std::size_t pad = bytes - out.size() - 1;
  return out + std::string(pad, '.') + "\n";
}

// A full file: the next line sees 4 MiB or more.
std::string full_log(const std::string& prefix) {
  std::string out = lines(prefix, kFull);
  return out;
}

FsImage log_dirs() {
  FsImage image;
  image.dirs = {"/qorn", "/var/www", kImages, kElog};
  return image;
}

std::string ring(int n) { return kElog + "/qornEvent" + std::to_string(n) + ".log"; }

std::vector<LogScenario> log_scenarios() {
  std::vector<LogScenario> all;
  {
    LogScenario s{"plain log appends", "lines", log_dirs(), {}};
    s.before.files[ring(1)] = lines("event", 2000);
    s.before.files["/var/www/qorn1.log"] = lines("debug", 3000) + "[2024-05-01 10:00:00] cut sho";
    s.before.files["/var/www/Parlowire.log"] = lines("voice", 1000);
    all.push_back(s);
  }
  {
    // Files 1 to 3 with 3 full and current; 4 is the gap; 5 is the oldest.
    LogScenario s{"event-ring rotation", "event", log_dirs(), {ring(1), ring(2), ring(5)}};
    s.before.files[ring(1)] = lines("one", 3000);
    s.before.files[ring(2)] = lines("two", 3000);
    s.before.files[ring(3)] = full_log("three");
    s.before.files[ring(5)] = lines("five", 3000);
    all.push_back(s);
  }
  for (int present : {7, 8}) {
    // qorn1.log full and current: it is saved into the ring (into the free
    // slot 7, or over the saved log 0 when all eight exist), then qorn2.log
    // restarts.
    LogScenario s{"debug-pair switch, " + std::to_string(present) + " ring files",
                  "debug",
                  log_dirs(),
                  {},
                  kStatesPerPointLargeLogs};
    s.before.files["/var/www/qorn1.log"] = full_log("debug");
    s.before.files["/var/www/qorn2.log"] = lines("older debug", 5000);
    for (int n = 0; n < present; ++n) {
      s.before.files[ring(n)] = lines("saved " + std::to_string(n), 1500);
      s.whole.push_back(ring(n));
    }
    if (present == 7) s.whole.push_back(ring(7));
    all.push_back(s);
  }
  {
    // A line that brings Parlowire.log to 4 MiB, then one that moves it.
    LogScenario s{"Parlowire log moving aside", "parlowire", log_dirs(), {kElog + "/Parlowire1.log"}};
    s.before.files["/var/www/Parlowire.log"] = exact_lines("voice", kFull - 40);
    s.before.files[kElog + "/Parlowire1.log"] = lines("older voice", 3000);
    all.push_back(s);
  }
  return all;
}

// The line of text stands on a line of its own: from a line start, time
// stamp first, the text last, then a newline.
bool stands_alone(const std::string& file, const std::string& text) {
  const std::size_t at = file.find(text);
  if (at == std::string::npos) return false;
  const std::size_t start = file.rfind('\n', at);
  const std::size_t line = start == std::string::npos ? 0 : start + 1;
  return file.compare(line, 1, "[") == 0 && line + 21 < at && file[line + 20] == ']' &&
         at + text.size() < file.size() && file[at + text.size()] == '\n';
}

std::string check_after_log_recovery(const std::string& id, FsImage& now) {
  const pid_t pid =
      spawn_child(std::vector<std::string>{self_exe(), "log", "recover", id}, {.stderr_path = "/dev/null"});
  const int rc = pid > 0 ? wait_child(pid) : -1;
  if (rc != 0) return "the next log writer failed (" + std::to_string(rc) + ")";
  now = take_snapshot().image;
  const std::string texts[] = {"after power returns " + id + " event", "after power returns " + id + " debug",
                               "after power returns " + id + " voice"};
  bool found[3] = {};
  for (const auto& [path, content] : now.files) {
    if (!path.ends_with(".log")) continue;
    if (!content.empty() && content.back() != '\n') return path + " does not end with a newline";
    for (int t = 0; t < 3; ++t) {
      if (content.find(texts[t]) == std::string::npos) continue;
      if (!stands_alone(content, texts[t]))
        return "\"" + texts[t] + "\" does not stand on a line of its own in " + path;
      found[t] = true;
    }
  }
  for (int t = 0; t < 3; ++t) {
    if (!found[t]) return "\"" + texts[t] + "\" was not written";
  }
  return {};
}

void explore_log(const LogScenario& s, std::mt19937_64& rng, Tally& tally) {
  write_image(s.before);
  const Snapshot before = take_snapshot();
  const TraceResult trace = trace_program({self_exe(), "log", s.writer}, {});
  if (!trace.error.empty() || trace.status != 0) {
    ++tally.violations;
    std::cout << "[" << s.name << "] the recorded writer failed: " << trace.error << std::endl;
    return;
  }
  print_steps(s.name, trace.ops);
  const CrashModel model(before, trace.ops);
  const FsImage after = model.logical(trace.ops.size());
  std::map<std::size_t, bool> recovered;
  std::size_t states = 0;
  const std::size_t violations_before = tally.violations;
  FsImage on_disk = take_snapshot().image;
  bool stop = false;  // at the first state with violations
  for (std::size_t k = 0; k < model.points() && !stop; ++k) {
    model.explore(k, s.limit, rng, [&](const FsImage& state) {
      if (stop) return;
      ++states;
      bool ok = true;
      for (const std::string& path : s.whole) {
        const Content now = file_in(state, path);
        if (!same(now, file_in(before.image, path)) && !same(now, file_in(after, path))) {
          report(tally, s.name, k, trace.ops, path + " is neither old nor new: " + describe(now));
          ok = false;
        }
      }
      const std::size_t h = image_hash(state);
      auto seen = recovered.find(h);
      if (seen == recovered.end()) {
        write_image(state, &on_disk);
        const std::string why = check_after_log_recovery(std::to_string(recovered.size()), on_disk);
        if (!why.empty()) report(tally, s.name, k, trace.ops, why);
        seen = recovered.emplace(h, why.empty()).first;
      }
      if (!ok || !seen->second) {
        ++tally.violations;
        stop = true;
      }
    });
  }
  close_scenario(tally, s.name, trace.ops.size(), states, recovered.size(), violations_before);
}

int explore_main(int argc, char** argv) {
  std::uint64_t seed = std::random_device{}();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  for (int i = 1; i < argc; ++i) {
    g_verbose = g_verbose || std::string(argv[i]) == "--verbose";
    if (std::string(argv[i]) == "--only" && i + 1 < argc) g_only = argv[i + 1];
  }
  g_started = now_seconds();
  std::cout << "crash exploration seed: " << seed << " (again: crash_explore --seed " << seed << ")"
            << std::endl;
  std::mt19937_64 rng(seed);
  const auto started = std::chrono::steady_clock::now();

  // The store as the device's set-up leaves it, without the picture
  // service: the reload request is not sent while the picture is disabled.
  const std::string qornctl = self_dir() + "/qornctl";
  if (test::run_program({qornctl, "setup"}, "/dev/null") != 0 ||
      test::run_program({qornctl, "set", "picture_enable", "0"}, "/dev/null") != 0) {
    std::cout << "the store could not be set up" << std::endl;
    return 1;
  }
  Tally tally;
  const bool uploads_chosen = chosen("first JPEG upload") || chosen("JPEG upload over a JPEG") ||
                              chosen("BMP upload over a BMP") || chosen("upload over a JPEG failing") ||
                              chosen("upload over a BMP failing");
  if (uploads_chosen) {
    char templ[] = "/tmp/qorn-pictures-XXXXXX";
    if (!::mkdtemp(templ)) return 1;
    Pictures p;
    const char* gradients[] = {"gradient:navy-orange", "gradient:red-blue", "gradient:green-yellow"};
    for (int n = 0; n < 3; ++n) {
      p.jpeg[n] = make_picture(templ, gradients[n], "JPEG:", {"-quality", "60"});
      // One bit a pixel: a real 1920 x 1080 BMP small enough to be torn
      // thousands of times over.
      p.bmp[n] = make_picture(templ, gradients[n], "BMP3:", {"-monochrome"});
      if (p.jpeg[n].empty() || p.bmp[n].empty()) {
        std::cout << "the encoder could not make the pictures" << std::endl;
        return 1;
      }
    }
    ::rmdir(templ);

    test::FcgiApp recovery(self_dir() + "/loadpicture", "/dev/null");
    // Its start-up done before anything else runs: a request it refuses.
    const auto hello = test::fcgi_request(recovery.socket_path(), {{"REQUEST_URI", "/"}}, "");
    if (!recovery.running() || !failure_reply(hello)) {
      std::cout << "the responder did not start" << std::endl;
      return 1;
    }
    const UploadScenario uploads[] = {
        {"first JPEG upload", true, false, false},
        {"JPEG upload over a JPEG", true, true, true},
        {"BMP upload over a BMP", false, true, true},
    };
    for (const UploadScenario& s : uploads) {
      if (chosen(s.name) && !failed(tally)) explore_upload(s, p, recovery, rng, tally);
    }
    for (const UploadScenario& s : {uploads[1], uploads[2]}) {
      if (chosen(s.name + " failing") && !failed(tally)) inject_upload(s, p, tally);
    }
  }
  for (const LogScenario& s : log_scenarios()) {
    if (chosen(s.name) && !failed(tally)) explore_log(s, rng, tally);
  }
  if (failed(tally)) std::cout << "stopped at the first scenario with violations" << std::endl;

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "seed " << seed << ", " << seconds << " s" << std::endl;
  std::cout << "crash states: " << tally.states << " checked, " << tally.violations
            << " violations; injected errors: " << tally.injected << " checked, " << tally.injected_violations
            << " violations" << std::endl;
  return failed(tally) ? 1 : 0;
}

}  // namespace
}  // namespace qorn::crash

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "log") return qorn::crash::log_main(argc, argv);
  return qorn::crash::explore_main(argc, argv);
}
