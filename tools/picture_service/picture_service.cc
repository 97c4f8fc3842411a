// Stand-in for the device's picture service.
//
// Waits for reload requests (type 16, 288 bytes) on the queue of key
// 0x55022001, blocked in its receive, and answers each with a type-46
// message. One line per request goes to standard output:
//
//   request <n> header=<bytes 0-3 in hex> argument=<byte 8> answer=<bytes|none>
//
// Options make it answer late, short or not at all, so that tests can drive
// the responder's waiting side. Once it takes requests it says so on standard
// error ("picture_service: waiting for requests on 55022001"). Exits 0 on
// SIGTERM/SIGINT (also while blocked) or after --count requests, 1 when the
// queue or the record file is unusable, 2 on bad usage.
#include <fcntl.h>
#include <qorn/Qlib_mq.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "common/unique_fd.h"
#include "common/write_all.h"

namespace {

constexpr int kPictureQueueKey = QORN_MQ_KEY_PICTURE_SERVICE;
constexpr int kRequestType = 16;
constexpr int kAnswerType = 46;

volatile sig_atomic_t g_stop = 0;
timer_t g_nudge{};
bool g_have_nudge = false;

// The service blocks in its receive. A stop signal interrupts it (no
// SA_RESTART), and the loop sees the flag. A signal that lands between the
// flag test and the start of the receive would be missed, so the handler
// also starts a repeating timer whose signal interrupts that receive in turn.
void on_stop_signal(int) {
  g_stop = 1;
  if (g_have_nudge) {
    const itimerspec every{{0, 20'000'000}, {0, 20'000'000}};
    ::timer_settime(g_nudge, 0, &every, nullptr);  // async-signal-safe
  }
}

void on_nudge(int) {}

void install_stop_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_nudge;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the blocked receive must return
  sigaction(SIGALRM, &sa, nullptr);
  sigevent ev{};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGALRM;
  g_have_nudge = ::timer_create(CLOCK_MONOTONIC, &ev, &g_nudge) == 0;
  sa.sa_handler = on_stop_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// Sleeps up to ms, waking early when asked to stop; true when the full time
// passed.
bool sleep_unless_stopped(unsigned ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!g_stop && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return !g_stop;
}

// "request <n> header=<bytes 0-3 in hex> argument=<byte 8> answer=<text>\n",
// put together by hand into `out`; gives its length. The line is written
// for every request, and printf would make up a good part of the service's
// time per request.
std::size_t request_line(char (&out)[128], unsigned n, const unsigned char* request,
                         const std::string& answer) {
  static constexpr char kHex[] = "0123456789abcdef";
  char* p = out;
  char* const end = out + sizeof out;
  auto text = [&](std::string_view t) {
    const std::size_t k = std::min(t.size(), static_cast<std::size_t>(end - p));
    std::memcpy(p, t.data(), k);
    p += k;
  };
  text("request ");
  p = std::to_chars(p, end, n).ptr;
  text(" header=");
  for (int i = 0; i < 4 && end - p >= 2; ++i) {
    *p++ = kHex[request[i] >> 4];
    *p++ = kHex[request[i] & 0xF];
  }
  text(" argument=");
  p = std::to_chars(p, end, static_cast<unsigned>(request[8])).ptr;
  text(" answer=");
  text(answer);
  text("\n");
  return static_cast<std::size_t>(p - out);
}

struct Options {
  unsigned delay_ms = 0;
  unsigned answer_bytes = MQ_MSG_MAX;
  bool no_answer = false;
  std::string record;
  unsigned count = 0;
  bool init_table = false;
};

int serve(const Options& opt) {
  // First, so that a stop asked for at any point after start-up ends the
  // service cleanly (the record file's existence already means that).
  install_stop_handlers();
  // The set-up process normally fills the shared table; --init-table lets
  // the stand-in run on its own.
  qorn_mq_init(opt.init_table ? 1 : 0);
  if (qorn_mq_open(kPictureQueueKey) != 1) {
    std::fprintf(stderr, "picture_service: queue %x not available (is the queue table set up?)\n",
                 kPictureQueueKey);
    return 1;
  }
  qorn::UniqueFd record;
  if (!opt.record.empty()) {
    record.reset(::open(opt.record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!record) {
      std::fprintf(stderr, "picture_service: cannot open %s\n", opt.record.c_str());
      return 1;
    }
  }
  // Tells a starter that requests are taken from here on.
  std::fprintf(stderr, "picture_service: waiting for requests on %x\n", kPictureQueueKey);

  const std::string answer = opt.no_answer ? "none" : std::to_string(opt.answer_bytes);
  unsigned handled = 0;
  std::array<unsigned char, MQ_MSG_MAX> request{};
  while (!g_stop && (opt.count == 0 || handled < opt.count)) {
    errno = 0;
    if (qorn_mq_recv(kPictureQueueKey, kRequestType, request.data(), MQ_MSG_MAX, __FILE__, __LINE__) != 1) {
      // Interrupted (a stop, tested above) or a request of the wrong length
      // taken or left at the head: do not spin on one that stays there.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    ++handled;
    // Record and report before answering, so that whoever sees the answer
    // also finds the request on disk and on the output.
    if (record && !qorn::write_all(record.get(), request.data(), request.size())) {
      std::fprintf(stderr, "picture_service: cannot write %s\n", opt.record.c_str());
    }
    char line[128];
    const std::size_t length = request_line(line, handled, request.data(), answer);
    qorn::write_all(STDOUT_FILENO, line, length);
    if (opt.no_answer) continue;
    if (opt.delay_ms != 0 && !sleep_unless_stopped(opt.delay_ms)) break;
    // The answer's content is the service's own; it echoes the request.
    if (qorn_mq_send(kPictureQueueKey, kAnswerType, request.data(), opt.answer_bytes, __FILE__, __LINE__) !=
        1) {
      std::fprintf(stderr, "picture_service: answer %u not sent\n", handled);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  CLI::App app{"Stand-in picture service: answers picture reload requests on queue 0x55022001"};
  app.add_option("--delay-ms", opt.delay_ms, "wait this long before each answer");
  app.add_option("--answer-bytes", opt.answer_bytes, "text length of each answer (0 to 288)")
      ->check(CLI::Range(0u, static_cast<unsigned>(MQ_MSG_MAX)));
  app.add_flag("--no-answer", opt.no_answer, "take requests but never answer");
  app.add_option("--record", opt.record, "append each request's 288 bytes to this file");
  app.add_option("--count", opt.count, "exit after this many requests (0: no limit)");
  app.add_flag("--init-table", opt.init_table,
               "initialise the shared queue table first, as the set-up process does");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  return serve(opt);
}
