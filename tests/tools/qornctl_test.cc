#include "qornctl.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <qorn/Qlib_mq.h>
#include <qorn/logging.h>
#include <qorn/shm_store.h>
#include <qorn/sync_toolkit.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event_ring.h"
#include "fresh_store.h"
#include "live.h"
#include "shm_fields.h"
#include "tool_runner.h"

namespace {

using json = nlohmann::json;

struct CtlResult {
  int code;
  std::string out;
  std::string err;
};

// Runs the command line in this process, with its own streams.
CtlResult ctl(std::vector<std::string> args) {
  args.insert(args.begin(), "qornctl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  std::ostringstream out, err;
  int code = qorn::ctl::run(static_cast<int>(argv.size()), argv.data(), out, err);
  return {code, out.str(), err.str()};
}

const qorn::shm::FieldRow& row(const char* name) {
  const auto* r = qorn::shm::find_field(name);
  EXPECT_NE(r, nullptr) << name;
  return r ? *r : qorn::shm::kFieldRows[0];
}

TEST(QornctlParsing, EscapesStoredText) {
  struct Case {
    std::string raw, shown;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"tab\there\n", "tab\\x09here\\x0a"},
      {"back\\slash", "back\\\\slash"},
      {"\x7f\xff\xc3\xa9", "\\x7f\\xff\\xc3\\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(qorn::ctl::escape_text(c.raw), c.shown);
}

// Log lines go to a terminal: controls of every kind and bytes that are
// not UTF-8 are shown as \xNN; text a writer wrote in UTF-8 stays.
TEST(QornctlParsing, LogLinesShowNoTerminalControls) {
  struct Case {
    std::string raw, shown;
  };
  const Case cases[] = {
      {"plain text\twith a tab", "plain text\twith a tab"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
      {"\x1b[31mred\x7f\r", "\\x1b[31mred\\x7f\\x0d"},
      // The C1 controls, U+0080 to U+009F: CSI (U+009B) among them.
      {"a\xc2\x9b"
       "31mb",
       "a\\xc2\\x9b"
       "31mb"},
      {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
      // A raw 0x9B: CSI on terminals that take 8-bit controls.
      {"a\x9b"
       "31mb",
       "a\\x9b"
       "31mb"},
      // Not UTF-8: a cut sequence, a bad continuation, overlong forms, a
      // surrogate, beyond U+10FFFF, bytes that never start a sequence.
      {"end\xc3", "end\\xc3"},
      {"\xc3(", "\\xc3("},
      {"\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xfe\xff\xf8", "\\xfe\\xff\\xf8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.raw));
    EXPECT_EQ(qorn::ctl::terminal_line(c.raw), c.shown);
  }
}

TEST(QornctlParsing, ChecksValuesAgainstTheField) {
  struct Case {
    const char* field;
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"picture_enable", "0", true},
      {"picture_enable", "255", true},
      {"picture_enable", "256", false},
      {"picture_enable", "-1", false},
      {"picture_enable", "1x", false},
      {"picture_enable", "", false},
      {"status_halfword", "65535", true},
      {"status_halfword", "65536", false},
      {"status_word1", "-2147483648", true},
      {"status_word1", "2147483648", false},
      {"output_timing", "255", true},
      {"output_timing", "256", false},
      {"model_name", std::string(32, 'm'), true},
      {"model_name", std::string(33, 'm'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    auto why = qorn::ctl::value_error(row(c.field), c.value);
    EXPECT_EQ(!why.has_value(), c.ok) << why.value_or("");
  }
}

// Usage errors give 2 before anything is attached; a missing store gives 1.
// Help goes to standard output and nothing to standard error.
TEST(QornctlParsing, ExitCodesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* err;
    const char* out = "";
  };
  const Case cases[] = {
      {{}, 2, "A subcommand is required"},
      {{"frobnicate"}, 2, "qornctl: unknown command 'frobnicate'"},
      {{"get"}, 2, "FIELD"},
      {{"set", "picture_enable"}, 2, "VALUE"},
      {{"dump", "everything"}, 2, "everything"},
      {{"get", "no_such_field"}, 2, "qornctl: unknown field 'no_such_field'\n"},
      {{"set", "picture_enable", "256"},
       2,
       "qornctl: bad value '256' for picture_enable: expected an integer from 0 to 255\n"},
      {{"get", "picture_enable"}, 1, "qornctl: the shared store is not set up (run qornctl setup)\n"},
      {{"dump"}, 1, "not set up"},
      {{"factory-reset"}, 1, "not set up"},
      {{"queues", "extra"}, 2, "extra"},
      {{"watch"}, 2, "FIELD"},
      {{"watch", "no_such_field"}, 2, "qornctl: unknown field 'no_such_field'\n"},
      {{"watch", "picture_enable", "no_such_field"}, 2, "qornctl: unknown field 'no_such_field'\n"},
      {{"watch", "picture_enable", "--interval", "5ms"}, 2, "--interval: expected 10ms to 3600s"},
      {{"watch", "picture_enable", "--interval", "soon"}, 2, "--interval: expected 10ms to 3600s"},
      {{"watch", "picture_enable"}, 1, "qornctl: the shared store is not set up (run qornctl setup)\n"},
      {{"log", "--since", "yesterday"}, 2, "--since: not a TIME"},
      {{"log", "--since", "2026-13-01"}, 2, "--since: not a TIME"},
      {{"log", "--severity", "SEVERE"}, 2, "--severity: expected LOW, MINOR"},
      {{"log", "extra"}, 2, "extra"},
      {{"log", "--help"}, 0, "", "--since TIME"},
      {{"--help"}, 0, "", "Usage: qornctl [OPTIONS] SUBCOMMAND\n"},
      {{"set", "--help"}, 0, "", "Usage: qornctl set [OPTIONS] FIELD VALUE\n"},
  };
  for (const auto& c : cases) {
    auto r = ctl(c.args);
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.code, c.code);
    if (*c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos);
    } else {
      EXPECT_EQ(r.err, "");
    }
    if (*c.out) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

// Against a real store in this test's own namespace, set up the way the
// device does it at its first boot (no store and no logs before); this
// process then holds the store as any other.
class QornctlStore : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qorn::test::fresh_store());
    ASSERT_TRUE(qorn::test::fresh_device_folders());
    qorn::test::StreamCapture captured_err(STDERR_FILENO);
    auto r = ctl({"setup"});
    captured_err.take();
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(r.out, "setup: store and queues ready\nsetup: factory defaults written\n");
  }
};

TEST_F(QornctlStore, SetupWritesFactoryValuesOnlyIntoANewStore) {
  char model[32];
  qorn_shm_get_model_name(model);
  EXPECT_EQ(std::string(model), "ZEV-K70B-Varno-AV-R");
  EXPECT_EQ(qorn_shm_get_picture_type(), 1);
  EXPECT_EQ(qorn_shm_get_tmp_output_timing(), 9);

  // A store that holds settings keeps them over a restart of the device.
  qorn_shm_set_picture_type(2);
  qorn::test::StreamCapture captured_err(STDERR_FILENO);
  auto again = ctl({"setup"});
  captured_err.take();
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "setup: store and queues ready\n");
  EXPECT_EQ(qorn_shm_get_picture_type(), 2);
}

TEST_F(QornctlStore, FactoryResetRestoresLastMemory) {
  qorn_shm_set_picture_enable(1);
  qorn_shm_set_picture_type(2);
  auto r = ctl({"factory-reset"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "factory-reset: last memory holds the factory values\n");
  EXPECT_EQ(qorn_shm_get_picture_enable(), 0);
  EXPECT_EQ(qorn_shm_get_picture_type(), 1);
}

// The real program, as the device's scripts would run it.
TEST_F(QornctlStore, SetGoesThroughToTheAccessors) {
  QORN_REQUIRE_TOOL_PROCESSES();
  struct Case {
    const char* field;
    const char* value;
    int (*accessor)();
    int want;
  };
  const Case cases[] = {
      {"picture_enable", "1", qorn_shm_get_picture_enable, 1},
      {"picture_type", "2", qorn_shm_get_picture_type, 2},
      {"update_state", "4", qorn_shm_get_update_state, 4},
      {"status_word1", "-7", qorn_shm_get_status_word1, -7},
      {"status_halfword", "65535", qorn_shm_get_status_halfword, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto set = qorn::test::run_tool("qornctl", {"set", c.field, c.value});
    EXPECT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(c.accessor(), c.want);
    auto get = qorn::test::run_tool("qornctl", {"get", c.field});
    EXPECT_EQ(get.exit_code, 0);
    EXPECT_EQ(get.out, std::string(c.value) + "\n");
  }
  // A refused value leaves the field as it was.
  auto bad = qorn::test::run_tool("qornctl", {"set", "picture_enable", "300"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(qorn_shm_get_picture_enable(), 1);
  auto ip = qorn::test::run_tool("qornctl", {"set", "ip_address", "10.1.2"});
  EXPECT_EQ(ip.exit_code, 2);
}

TEST_F(QornctlStore, DumpShowsEveryFieldSafely) {
  // A text that fills its field (no terminator) with bytes that must not
  // reach a terminal as they are.
  std::string name = "Cam\x01\\";
  name.resize(32, 'z');
  std::memcpy(static_cast<unsigned char*>(g_pQuoronLastMemory) + qorn::shm::rows::model_name.offset,
              name.data(), 32);
  qorn_shm_set_picture_enable(1);
  const std::string shown = "Cam\\x01\\\\" + std::string(27, 'z');

  auto text = ctl({"dump", "last-memory"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out.rfind("[last-memory] 6742 bytes\n", 0), 0u);
  EXPECT_NE(text.out.find("\n  model_name                 0  32  " + shown + "\n"), std::string::npos);
  EXPECT_NE(text.out.find("\n  picture_enable          6730   1  1\n"), std::string::npos);
  EXPECT_EQ(text.out.find("system-status"), std::string::npos);

  auto js = ctl({"dump", "--json"});
  ASSERT_EQ(js.code, 0) << js.err;
  json doc = json::parse(js.out);
  // Written out here, not taken from the code's own table: a row moved or
  // dropped there must show.
  const struct {
    const char* record;
    std::size_t fields;
  } counts[] = {{"system-status", 28}, {"last-memory", 41}, {"tmp-new-setting", 4}};
  for (const auto& c : counts) EXPECT_EQ(doc[c.record]["fields"].size(), c.fields) << c.record;
  const struct {
    const char* record;
    const char* name;
    int offset, width;
  } fixed[] = {
      {"system-status", "update_state", 0, 1},           {"system-status", "status_word1", 72, 4},
      {"system-status", "status_halfword", 312, 2},      {"last-memory", "model_name", 0, 32},
      {"last-memory", "picture_enable", 6730, 1},        {"last-memory", "opt_6738", 6738, 2},
      {"tmp-new-setting", "tmp_output_timing", 1175, 2}, {"tmp-new-setting", "tmp_timing_values", 1179, 8},
  };
  for (const auto& want : fixed) {
    SCOPED_TRACE(want.name);
    json got;
    for (const auto& f : doc[want.record]["fields"]) {
      if (f["name"] == want.name) got = f;
    }
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["offset"], want.offset);
    EXPECT_EQ(got["width"], want.width);
  }
  const auto& lm = doc["last-memory"]["fields"];
  auto field = [&](const char* n) {
    for (const auto& f : lm) {
      if (f["name"] == n) return f;
    }
    return json();
  };
  EXPECT_EQ(field("model_name")["value"], shown);
  EXPECT_EQ(field("picture_enable")["value"], 1);
  EXPECT_EQ(doc["system-status"]["size"], 320);
}

TEST_F(QornctlStore, QueuesShowIdsAndWaitingMessages) {
  char text[MQ_MSG_MAX] = {};
  ASSERT_EQ(qorn_mq_send(0x55022001, 16, text, 288, __FILE__, __LINE__), 1);
  ASSERT_EQ(qorn_mq_send(0x55022001, 46, text, 100, __FILE__, __LINE__), 1);
  int id = ::msgget(0x55022001, 0);

  auto js = ctl({"queues", "--json"});
  ASSERT_EQ(js.code, 0) << js.err;
  json doc = json::parse(js.out);
  EXPECT_EQ(doc["table"], true);
  ASSERT_EQ(doc["queues"].size(), 9u);
  const auto& q0 = doc["queues"][0];
  EXPECT_EQ(q0["key"], "0x55022001");
  EXPECT_EQ(q0["table_key"], "0x55022001");
  EXPECT_EQ(q0["table_id"], id);
  EXPECT_EQ(q0["queue_id"], id);
  EXPECT_EQ(q0["messages"], 2);
  EXPECT_EQ(q0["bytes"], 388);
  EXPECT_EQ(doc["queues"][8]["messages"], 0);

  auto plain = ctl({"queues"});
  ASSERT_EQ(plain.code, 0);
  char want[128];
  std::snprintf(want, sizeof want, "\n0    55022001  55022001   %-8d  %-8d  2         388\n", id, id);
  EXPECT_NE(plain.out.find(want), std::string::npos) << plain.out;
}

// ---- watch and log ---------------------------------------------------------

using namespace std::chrono_literals;
using qorn::test::read_file;

// Lines of about 1 KiB (they fit the writer's buffer), so that a few
// thousand fill a ring file.
std::string padded(const char* who, int seq) {
  char head[32];
  std::snprintf(head, sizeof head, "%s %05d ", who, seq);
  return head + std::string(960, 'x');
}

// The device's event writers are processes that start, attach the store
// and write: this test binary run again with kEventProbe set does that
// before any test starts, and ends. A forked child would carry this
// process's event-log state (the current file it found, its first-event
// check) into its writes. kEventProbe says what it writes:
//   "plain"              one event "probe", the store not attached, so
//                        without the event-log lock;
//   "attached"           the same, after attaching the store (with the lock);
//   "lines:WHO:COUNT"    COUNT lines padded(WHO, 0...), store attached.
// Exit code: 0 when every write's result was 0, 1 when it was -1 (the lock
// could not be given back), 2 otherwise.
constexpr char kEventProbe[] = "QORNCTL_TEST_EVENT_PROBE";
[[maybe_unused]] const bool event_probe_ran = [] {
  const char* how = std::getenv(kEventProbe);
  if (how == nullptr) return false;
  const std::string_view mode(how);
  if (mode != "plain" && qorn_shm_init() != 1) std::_Exit(3);
  auto code = [](int rc) { return rc == 0 ? 0 : rc == -1 ? 1 : 2; };
  if (!mode.starts_with("lines:")) std::_Exit(code(qorn_event_log(2, 2, 9, "probe")));
  const std::string who(mode.substr(6, mode.find(':', 6) - 6));
  const int count = std::atoi(how + 6 + who.size() + 1);
  for (int i = 0; i < count; ++i) {
    const int rc = qorn_event_log(3, 2, 9, "%s", padded(who.c_str(), i).c_str());
    if (rc != 0) std::_Exit(code(rc));
  }
  std::_Exit(0);
}();

// Starts the probe with mode; its pid.
pid_t start_probe(const std::string& mode) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kEventProbe, mode.c_str(), 1);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    ::execv(self, argv);
    ::_exit(127);
  }
  return pid;
}

// One event from a fresh process; the probe's exit code, -1 when it outran
// the limit. Its output is caught here (what the store and the ring print).
int event_from_a_fresh_process(bool attached, std::chrono::milliseconds limit = 60s) {
  qorn::test::StreamCapture out(STDOUT_FILENO), err(STDERR_FILENO);
  return qorn::test::exit_code_of(
      qorn::test::wait_bounded(start_probe(attached ? "attached" : "plain"), limit));
}

// A writer process that writes count lines padded(who, ...); its output
// (the rotation messages) goes nowhere.
pid_t start_writer(const char* who, int count) {
  qorn::test::StreamCapture out(STDOUT_FILENO), err(STDERR_FILENO);
  return start_probe("lines:" + std::string(who) + ":" + std::to_string(count));
}

// Polls until ready() holds; false when the bound ran out first.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ready();
}

// text has the shape given: '#' stands for a digit, anything else for itself.
bool has_shape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool ok = shape[i] == '#' ? text[i] >= '0' && text[i] <= '9' : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void clear_ring() {
  for (int n = 0; n <= qorn::ctl::kRingFiles; ++n) ::unlink(qorn::ctl::event_file_path(n).c_str());
}

// Ring file n holding bytes, last modified at base + order seconds.
void make_ring_file(int n, const std::string& bytes, int order = 0) {
  ::mkdir("/var/www/elog", 0777);
  std::string path = qorn::ctl::event_file_path(n);
  ASSERT_TRUE(qorn::test::write_file(path, bytes)) << path;
  timespec times[2] = {{1700000000 + order, 0}, {1700000000 + order, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Every fixed-key object, who created and owns it, and what is flagged.
// The set-up ran as this process's user; then another user re-creates one
// log lock set (after it was removed, as a user who starts first would),
// a segment is handed to that user, and one segment is re-created with the
// wrong size.
TEST_F(QornctlStore, ObjectsNameCreatorsOwnersAndWrongSizes) {
  const uid_t self = ::geteuid();
  auto r = ctl({"objects", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["expected_uid"], self);
  ASSERT_EQ(doc["objects"].size(), 24u);  // 13 segments, 2 lock sets, 9 queues
  const json& status = doc["objects"][10];
  EXPECT_EQ(status["kind"], "segment");
  EXPECT_EQ(status["key"], "0x23050900");
  EXPECT_EQ(status["name"], "Quoron SHM system status");
  EXPECT_EQ(status["id"], ::shmget(0x23050900, 0, 0));
  EXPECT_EQ(status["creator_uid"], self);
  EXPECT_EQ(status["owner_uid"], self);
  EXPECT_EQ(status["mode"], "0666");
  EXPECT_EQ(status["size"], 320);
  EXPECT_EQ(status["record_size"], 320);
  EXPECT_EQ(status["attached"], 1);  // this process, through the set-up
  EXPECT_EQ(status["flags"], json::array());
  EXPECT_EQ(doc["objects"][2]["size"], 6744);   // last memory, rounded as created
  EXPECT_EQ(doc["objects"][1]["id"], nullptr);  // threads: nobody made it here
  EXPECT_EQ(doc["objects"][1].contains("record_size"), false);
  const json& queue = doc["objects"][15];
  EXPECT_EQ(queue["kind"], "queue");
  EXPECT_EQ(queue["key"], "0x55022001");
  EXPECT_EQ(queue["mode"], "0644");
  EXPECT_EQ(queue.contains("size"), false);
  for (const json& o : doc["objects"]) EXPECT_EQ(o["flags"], json::array()) << o.dump();

  // The event-log lock set made again by the other user.
  ASSERT_EQ(0, ::semctl(::semget(QORN_EVTLOG_SEM_KEY, 0, 0), 0, IPC_RMID));
  const int remade = qorn::test::run_child([] {
                       if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                           ::setresuid(65534, 65534, 65534) != 0) {
                         return 77;
                       }
                       return ::semget(QORN_EVTLOG_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666) >= 0 ? 0 : 1;
                     }).status;
  if (remade == 77) GTEST_SKIP() << "this process cannot become uid 65534";
  ASSERT_EQ(remade, 0);
  // The tmp-new-setting segment handed to that user (its creator stays).
  const int tmp = ::shmget(0x23022401, 0, 0);
  struct shmid_ds ds {};
  ASSERT_EQ(0, ::shmctl(tmp, IPC_STAT, &ds));
  ds.shm_perm.uid = 65534;
  ASSERT_EQ(0, ::shmctl(tmp, IPC_SET, &ds));
  // The queue table made again, 8 bytes short.
  ASSERT_EQ(0, ::shmctl(::shmget(0x23021701, 0, 0), IPC_RMID, nullptr));
  ASSERT_GE(::shmget(0x23021701, 64, IPC_CREAT | IPC_EXCL | 0666), 0);

  r = ctl({"objects", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  doc = json::parse(r.out);
  std::map<std::string, json> flagged;
  for (const json& o : doc["objects"]) {
    if (!o["flags"].empty()) flagged[o["key"]] = o;
  }
  ASSERT_EQ(flagged.size(), 3u) << r.out;
  EXPECT_EQ(flagged["0x24032657"]["flags"], json({"creator", "owner"}));
  EXPECT_EQ(flagged["0x24032657"]["creator_uid"], 65534);
  EXPECT_EQ(flagged["0x23022401"]["flags"], json({"owner"}));
  EXPECT_EQ(flagged["0x23022401"]["creator_uid"], self);
  EXPECT_EQ(flagged["0x23022401"]["owner_uid"], 65534);
  EXPECT_EQ(flagged["0x23021701"]["flags"], json({"size"}));
  EXPECT_EQ(flagged["0x23021701"]["size"], 64);
  EXPECT_EQ(flagged["0x23021701"]["record_size"], 72);

  // Expecting the other user instead flags everything else that exists.
  r = ctl({"objects", "--json", "--user", "65534"});
  ASSERT_EQ(r.code, 0) << r.err;
  doc = json::parse(r.out);
  EXPECT_EQ(doc["expected_uid"], 65534);
  EXPECT_EQ(doc["objects"][15]["flags"], json({"creator", "owner"}));
  EXPECT_EQ(doc["objects"][0]["flags"], json({"creator", "owner", "size"}));
  EXPECT_EQ(doc["objects"][3]["flags"], json({"creator"}));  // handed to that user
  EXPECT_EQ(doc["objects"][14]["flags"], json::array());     // made by that user

  // The plain form: one line per object, the flags last.
  r = ctl({"objects"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 26u) << r.out;
  EXPECT_EQ(lines[0], "expected uid " + std::to_string(self));
  EXPECT_TRUE(lines[1].starts_with("kind ")) << lines[1];
  EXPECT_TRUE(lines[3].starts_with("segment   0x23022001  absent ")) << lines[3];
  EXPECT_TRUE(lines[2].ends_with("  size")) << lines[2];
  EXPECT_TRUE(lines[16].starts_with("lock set  0x24032657  ")) << lines[16];
  EXPECT_TRUE(lines[16].ends_with("  creator,owner")) << lines[16];
  EXPECT_TRUE(lines[17].ends_with("  -")) << lines[17];

  EXPECT_EQ(ctl({"objects", "--user", "no-such-user-here"}).code, qorn::ctl::kExitUsage);
}

TEST(QornctlLogFilters, TimesSeveritiesAndIntervals) {
  // 2026-12-16 06:10:00 local time.
  struct tm local {};
  local.tm_year = 126, local.tm_mon = 11, local.tm_mday = 16, local.tm_hour = 6, local.tm_min = 10;
  local.tm_isdst = -1;
  const std::time_t now = std::mktime(&local);
  struct SinceCase {
    const char* text;
    const char* stamp;  // nullptr: refused
  };
  const SinceCase since_cases[] = {
      {"2026-12-16 06:09:59", "2026-12-16 06:09:59"},
      {"2026-12-16T06:09:59", "2026-12-16 06:09:59"},
      {"2026-12-16 06:09", "2026-12-16 06:09:00"},
      {"2026-12-16", "2026-12-16 00:00:00"},
      {"90s", "2026-12-16 06:08:30"},
      {"15m", "2026-12-16 05:55:00"},
      {"7h", "2026-12-15 23:10:00"},
      {"1d", "2026-12-15 06:10:00"},
      {"0s", "2026-12-16 06:10:00"},
      {"yesterday", nullptr},
      {"2026-12-16 6:09:59", nullptr},
      {"2026-12-16 24:00:00", nullptr},
      {"2026-00-10", nullptr},
      {"2026/12/16", nullptr},
      {"-5m", nullptr},
      {"5w", nullptr},
      {"", nullptr},
  };
  for (const auto& c : since_cases) {
    SCOPED_TRACE(c.text);
    auto got = qorn::ctl::parse_since(c.text, now);
    if (c.stamp) {
      EXPECT_EQ(got.value_or("(refused)"), c.stamp);
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }

  const std::pair<const char*, int> severities[] = {
      {"LOW", 1}, {"minor", 2}, {"Normal", 3}, {"MAJOR", 4}, {"critical", 5}, {"BLOCKER", 6},
      {"4", 4},   {"0", 0},     {"7", 0},      {"MAJ", 0},   {"MAJORS", 0},   {"", 0},
  };
  for (const auto& [text, level] : severities) {
    EXPECT_EQ(qorn::ctl::parse_severity(text).value_or(0), level) << text;
  }

  const std::pair<const char*, long> intervals[] = {
      {"100", 100},  {"250ms", 250}, {"2s", 2000}, {"10ms", 10}, {"3600s", 3600000}, {"9", -1},
      {"3601s", -1}, {"1.5s", -1},   {"ms", -1},   {"-100", -1}, {"100 ms", -1},     {"", -1},
  };
  for (const auto& [text, ms] : intervals) {
    auto got = qorn::ctl::parse_interval(text);
    EXPECT_EQ(got ? got->count() : -1, ms) << text;
  }
}

// No store, no log lock and no log folder to start with, as a fresh process
// on a device just started sees them.
class QornctlRing : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qorn::test::fresh_store());
    ASSERT_TRUE(qorn::test::fresh_device_folders());
  }
};

// The finder against the ring as the library's writers leave it: for each
// layout, a fresh process writes one event, and the file that grew must be
// the one the finder names. Listed files are written in the order given.
TEST_F(QornctlRing, FindsTheCurrentFileWhereTheWritersGoOn) {
  QORN_REQUIRE_TOOL_PROCESSES();  // the probe is this program run anew
  struct Case {
    const char* name;
    std::vector<int> files;
    int current;
    bool writers_agree;  // the library's own look-up at a first event
  };
  const Case cases[] = {
      {"empty ring", {}, 1, true},
      {"before the first wrap", {1, 2, 3}, 3, true},
      {"only number 1 missing", {2, 3, 4, 5, 6, 7, 8}, 8, true},
      {"only number 8 missing", {1, 2, 3, 4, 5, 6, 7}, 7, true},
      {"after a wrap, gap at 4", {5, 6, 7, 8, 1, 2, 3}, 3, true},
      {"all eight: the writers use number 0", {1, 2, 3, 4, 5, 6, 7, 8}, 0, true},
      // Two gaps (files removed by hand): the one written last. The writers'
      // first-event look-up takes number 1 here whatever was written last.
      {"two gaps, 4 written last", {1, 3, 4}, 4, false},
      {"two gaps, 1 written last", {3, 4, 1}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_ring();
    for (std::size_t i = 0; i < c.files.size(); ++i) make_ring_file(c.files[i], "x\n", static_cast<int>(i));
    EXPECT_EQ(qorn::ctl::current_event_file(qorn::ctl::ring_state()), c.current);

    std::map<int, std::string> before;
    for (int n = 0; n <= qorn::ctl::kRingFiles; ++n) before[n] = read_file(qorn::ctl::event_file_path(n));
    // No log lock here: the release fails, the line is written.
    ASSERT_EQ(event_from_a_fresh_process(false), 1);
    int grown = -1;
    for (int n = 0; n <= qorn::ctl::kRingFiles; ++n) {
      if (read_file(qorn::ctl::event_file_path(n)) != before[n]) grown = n;
    }
    if (c.writers_agree) {
      EXPECT_EQ(grown, c.current);
    } else {
      EXPECT_NE(grown, c.current);
    }
  }
}

// A ring that has wrapped, with the gap behind number 3, the current file.
class QornctlLogFixture : public testing::Test {
 protected:
  void SetUp() override {
    // No log lock: an earlier test of this process may hold one.
    ASSERT_TRUE(qorn::test::fresh_store());
    ASSERT_TRUE(qorn::test::fresh_device_folders());
    make_ring_file(0, "[2025-01-01 00:00:00] a saved debug log, not part of the ring\n");
    make_ring_file(5, "[2026-01-05 10:00:00] [LOW][INFO][SYSTEM]boot\n");
    make_ring_file(6,
                   "[2026-01-05 11:00:00] [MAJOR][ERROR][NETWORK]link down\n"
                   "second half of the message\n");
    make_ring_file(7, "[2026-01-05 12:00:00] plain text\n");
    // A writer killed in the middle of a line, then the ring moved on.
    make_ring_file(8, "[2026-01-06 09:30:00] [CRITICAL][FATAL][AUDIO]no clock\n[2026-01-06 09");
    make_ring_file(1, "[2026-01-06 10:00:00] [NORMAL][WARN][USER]bell \x1b[31mred\x7f\n");
    make_ring_file(2, "[2026-01-07 00:00:00] [BLOCKER][FATAL][SYSTEM]halt\n");
    // The current file's last line is still being written.
    make_ring_file(3, "[2026-01-07 08:00:00] [MINOR][INFO][DATETIME]clock set\n[2026-01-07 08:00:01] [MAJ");
  }
  void TearDown() override { clear_ring(); }
};

TEST_F(QornctlLogFixture, PrintsTheRingOldestFirstAndFilters) {
  const std::string boot = "[2026-01-05 10:00:00] [LOW][INFO][SYSTEM]boot\n";
  const std::string link =
      "[2026-01-05 11:00:00] [MAJOR][ERROR][NETWORK]link down\nsecond half of the message\n";
  const std::string plain = "[2026-01-05 12:00:00] plain text\n";
  const std::string clock = "[2026-01-06 09:30:00] [CRITICAL][FATAL][AUDIO]no clock\n[2026-01-06 09\n";
  const std::string bell = "[2026-01-06 10:00:00] [NORMAL][WARN][USER]bell \\x1b[31mred\\x7f\n";
  const std::string halt = "[2026-01-07 00:00:00] [BLOCKER][FATAL][SYSTEM]halt\n";
  const std::string set = "[2026-01-07 08:00:00] [MINOR][INFO][DATETIME]clock set\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{}, boot + link + plain + clock + bell + halt + set},
      {{"--since", "2026-01-06"}, clock + bell + halt + set},
      {{"--since", "2026-01-06 10:00:00"}, bell + halt + set},
      {{"--since", "2026-01-06 10:00:01"}, halt + set},
      {{"--severity", "major"}, link + clock + halt},
      {{"--severity", "LOW"}, boot + link + clock + bell + halt + set},
      {{"--severity", "6"}, halt},
      {{"--since", "2026-01-06T10:00", "--severity", "NORMAL"}, bell + halt},
      {{"--since", "2027-01-01"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = ctl(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(QornctlLogFixture, AnEmptyRingPrintsNothing) {
  clear_ring();
  ::rmdir("/var/www/elog");
  auto r = ctl({"log"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// Another user of the log group appends to the current ring file, the
// plain way a writer of the device does, a line made to drive a terminal:
// C1 controls, a raw 0x9B, bytes that are not UTF-8. qornctl log shows them
// as \xNN; the line a peer wrote in UTF-8 before it comes out as written.
TEST_F(QornctlLogFixture, LinesAnotherUserWroteDriveNoTerminal) {
  clear_ring();
  const std::string peer =
      "[2026-01-07 08:00:00] [LOW][INFO][SYSTEM]written by a peer: caf\xc3\xa9 \xe2\x82\xac\n";
  make_ring_file(1, peer);
  const std::string path = qorn::ctl::event_file_path(1);
  ASSERT_EQ(0, ::chown(path.c_str(), 0, 65534));
  ASSERT_EQ(0, ::chmod(path.c_str(), 0664));
  const int appended =
      qorn::test::run_child([&] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
          return 77;
        }
        const std::string line =
            "[2026-01-07 09:00:00] [MAJOR][ERROR][USER]\xc2\x9b"
            "2J\x9b"
            "31mred\xff\xfe\xc3 end\n";
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        const bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        if (fd >= 0) ::close(fd);
        return ok ? 0 : 1;
      }).status;
  if (appended == 77) GTEST_SKIP() << "this process cannot become uid 65534";
  ASSERT_EQ(appended, 0);
  auto r = ctl({"log"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            peer + "[2026-01-07 09:00:00] [MAJOR][ERROR][USER]\\xc2\\x9b2J\\x9b31mred\\xff\\xfe\\xc3 end\n");
}

// The ring's files in ring order, oldest first, as they are now.
std::string ring_text() {
  std::string text;
  for (int n : qorn::ctl::ring_order(qorn::ctl::current_event_file(qorn::ctl::ring_state()))) {
    text += read_file(qorn::ctl::event_file_path(n));
  }
  return text;
}

// The device's writers, in processes of their own, drive the ring through
// rotations while qornctl follows it. It must print what the ring held,
// then every line the writers add, once each and in each writer's order,
// also when a rotation deletes a file it has not finished reading.
TEST_F(QornctlStore, LogFollowsTheWritersAcrossRotations) {
  QORN_REQUIRE_TOOL_PROCESSES();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    int lines_per_writer;
    int current_after;
  };
  const Case cases[] = {
      // Over 8 MiB from two writers: numbers 1, 2 and 3.
      {"fresh ring, two rotations", [] { ASSERT_EQ(event_from_a_fresh_process(true), 0); }, 4500, 3},
      // Number 8 nearly full and 1 missing: the writers move on to 1 and
      // delete 2, the oldest file, which the follower has open.
      {"wrap from 8 to 1",
       [] {
         for (int n = 2; n <= 7; ++n)
           make_ring_file(
               n, "[2026-01-0" + std::to_string(n) + " 00:00:00] [LOW]file " + std::to_string(n) + "\n");
         std::string fill;
         const std::string line = "[2026-01-08 00:00:00] [LOW]" + std::string(1000, 'f') + "\n";
         while (fill.size() + line.size() < 4194304 - 2048) fill += line;
         make_ring_file(8, fill);
       },
       300, 1},
      // All eight present (a saved debug log filled the gap): the writers
      // go on in number 0, then rotate into number 1 as it is, deleting 2.
      // The old lines of number 1 were printed at the start, not again.
      {"all eight, out of number 0",
       [] {
         for (int n = 1; n <= 8; ++n) {
           make_ring_file(
               n, "[2026-01-0" + std::to_string(n) + " 00:00:00] [LOW]file " + std::to_string(n) + "\n");
         }
         std::string fill;
         const std::string line = "[2026-01-09 00:00:00] [LOW]" + std::string(1000, 'f') + "\n";
         while (fill.size() + line.size() < 4194304 - 2048) fill += line;
         make_ring_file(0, fill);
       },
       300, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_ring();
    c.prepare();
    const std::string initial = ring_text();
    ASSERT_FALSE(initial.empty());
    const std::string base = "/qorn/follow" + std::to_string(&c - cases);
    const std::string out_path = base + ".out", err_path = base + ".err";
    pid_t follower =
        qorn::test::start_tool("qornctl", {"log", "--follow", "--interval", "20ms"}, out_path, err_path);
    ASSERT_TRUE(wait_until([&] { return read_file(out_path).size() >= initial.size(); }))
        << read_file(err_path);

    pid_t a = start_writer("wa", c.lines_per_writer), b = start_writer("wb", c.lines_per_writer);
    EXPECT_EQ(qorn::test::exit_code_of(qorn::test::wait_bounded(a, 120s)), 0);
    EXPECT_EQ(qorn::test::exit_code_of(qorn::test::wait_bounded(b, 120s)), 0);
    EXPECT_EQ(qorn::ctl::current_event_file(qorn::ctl::ring_state()), c.current_after);

    const std::string last_a = padded("wa", c.lines_per_writer - 1) + "\n";
    const std::string last_b = padded("wb", c.lines_per_writer - 1) + "\n";
    EXPECT_TRUE(wait_until([&] {
      std::string out = read_file(out_path);
      return out.find(last_a) != std::string::npos && out.find(last_b) != std::string::npos;
    }));
    ::kill(follower, SIGINT);
    EXPECT_EQ(qorn::test::exit_code_of(qorn::test::wait_bounded(follower, 20s)), 0);
    EXPECT_EQ(read_file(err_path), "");

    std::string out = read_file(out_path);
    ASSERT_EQ(out.compare(0, initial.size(), initial), 0) << "the ring's lines at the start differ";
    auto lines = lines_of(out.substr(initial.size()));
    std::map<std::string, int> next{{"wa", 0}, {"wb", 0}};
    const std::string tags = "[NORMAL][INFO][SYSTEM]";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string text = lines[i].substr(std::min(lines[i].size(), 22 + tags.size()));
      std::string who = text.substr(0, 2);
      ASSERT_TRUE(lines[i].compare(22, tags.size(), tags) == 0 && next.count(who) &&
                  text == padded(who.c_str(), next[who]))
          << "new line " << i << ": " << lines[i].substr(0, 80);
      ++next[who];
    }
    EXPECT_EQ(next["wa"], c.lines_per_writer);
    EXPECT_EQ(next["wb"], c.lines_per_writer);
  }
  clear_ring();
}

// qornctl takes the writers' lock to find the current file: while a writer
// holds it, qornctl waits on the semaphore (it neither resets the lock nor
// reads without it).
TEST_F(QornctlStore, LogLooksUpTheCurrentFileUnderTheEventLogLock) {
  QORN_REQUIRE_TOOL_PROCESSES();
  clear_ring();
  ASSERT_EQ(qorn_event_log(4, 4, 5, "held"), 0);
  ASSERT_EQ(qorn_evtlog_lock(), 0);
  pid_t reader = qorn::test::start_tool("qornctl", {"log"}, "/qorn/locked.out", "/qorn/locked.err");
  bool waited = wait_until([] { return ::semctl(evtlog_sem_id, 0, GETNCNT) == 1; }, 20s);
  EXPECT_EQ(read_file("/qorn/locked.out"), "");
  ASSERT_EQ(qorn_evtlog_unlock(), 0);
  EXPECT_TRUE(waited) << "qornctl never waited for the event-log lock";
  EXPECT_EQ(qorn::test::exit_code_of(qorn::test::wait_bounded(reader, 20s)), 0);
  std::string out = read_file("/qorn/locked.out");
  EXPECT_TRUE(has_shape(out, "[####-##-## ##:##:##] [MAJOR][ERROR][NETWORK]held\n")) << out;
  EXPECT_EQ(::semctl(evtlog_sem_id, 0, GETVAL), 1);  // given back
  clear_ring();
}

// The look-up never hangs: a set still being set up (never operated on,
// value 0) is not waited for, and a lock held too long is given up on with
// a warning; the ring is printed in both cases.
TEST_F(QornctlRing, LogDoesNotHangOnALockThatIsNotFree) {
  QORN_REQUIRE_TOOL_PROCESSES();
  clear_ring();
  const std::string line = "[2026-01-01 00:00:00] [LOW]one line\n";
  make_ring_file(1, line);
  const int id = ::semget(QORN_EVTLOG_SEM_KEY, 1, IPC_CREAT | 0666);
  ASSERT_GE(id, 0);
  ASSERT_EQ(::semctl(id, 0, GETVAL), 0);

  auto fresh = qorn::test::run_tool("qornctl", {"log"});
  EXPECT_EQ(fresh.exit_code, 0);
  EXPECT_EQ(fresh.out, line);
  EXPECT_EQ(fresh.err, "");
  EXPECT_EQ(::semctl(id, 0, GETVAL), 0);  // left as its creator has it

  struct sembuf make_free {
    0, 1, 0
  }, take{0, -1, SEM_UNDO};
  ASSERT_EQ(::semop(id, &make_free, 1), 0);
  ASSERT_EQ(::semop(id, &take, 1), 0);
  auto held = qorn::test::run_tool("qornctl", {"log"});
  EXPECT_EQ(held.exit_code, 0);
  EXPECT_EQ(held.out, line);
  EXPECT_EQ(held.err, "qornctl: the event-log lock stayed taken for " +
                          std::to_string(qorn::ctl::kLockWaitSeconds) +
                          " s; the current file was looked up without it\n");
  EXPECT_EQ(::semctl(id, 0, GETVAL), 0);  // still ours
  clear_ring();
}

// A reader stopped in the middle of its output (a pipe nobody drains) must
// not keep the writers waiting.
TEST_F(QornctlStore, AStalledReaderNeverHoldsTheWritersUp) {
  QORN_REQUIRE_TOOL_PROCESSES();
  clear_ring();
  constexpr int kOld = 300;  // about 300 KB, several times what a pipe holds
  for (int i = 0; i < kOld; ++i) ASSERT_EQ(qorn_event_log(2, 2, 9, "%s", padded("old", i).c_str()), 0);

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  pid_t reader = ::fork();
  if (reader == 0) {
    ::dup2(pipe_fds[1], 1);
    std::string path = qorn::test::bin_path("qornctl");
    char* argv[] = {path.data(), const_cast<char*>("log"), nullptr};
    ::execv(path.c_str(), argv);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  const int capacity = ::fcntl(pipe_fds[0], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  bool filled = wait_until([&] {
    int queued = 0;
    return ::ioctl(pipe_fds[0], FIONREAD, &queued) == 0 && queued >= capacity;
  });
  if (!filled) {
    ::kill(reader, SIGKILL);
    qorn::test::wait_bounded(reader, 20s);
    ::close(pipe_fds[0]);
    FAIL() << "qornctl never filled its pipe";
  }

  // The reader is blocked in a write now; writers must get through.
  pid_t writer = start_writer("new", 200);
  EXPECT_EQ(qorn::test::exit_code_of(qorn::test::wait_bounded(writer, 20s)), 0);

  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  EXPECT_EQ(qorn::test::exit_code_of(qorn::test::wait_bounded(reader, 20s)), 0);
  auto lines = lines_of(out);
  ASSERT_GE(lines.size(), static_cast<std::size_t>(kOld));
  for (int i = 0; i < kOld; ++i) {
    ASSERT_EQ(lines[i].substr(22), "[MINOR][INFO][SYSTEM]" + padded("old", i)) << "line " << i;
  }
  clear_ring();
}

// ---- What a member of the log group may plant under the ring's names ------

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr int kCannotBecome = 77;

// Runs fn as the other user in a child: its exit code, kCannotBecome when
// this process cannot take that user on.
int as_other_user(const std::function<int()>& fn) {
  return qorn::test::run_child([&] {
           if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
               ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
             return kCannotBecome;
           }
           return fn();
         })
      .status;
}

// The other user writes bytes as a ring file of its own.
int plant_file(int n, const std::string& bytes) {
  const std::string path = qorn::ctl::event_file_path(n);
  return as_other_user([&] { return qorn::test::write_file(path, bytes) ? 0 : 1; });
}

std::string stamped(const char* when, const std::string& text) {
  return "[" + std::string(when) + "] " + text;
}

constexpr char kNotAFile[] = "not a regular file with a single name";
constexpr char kMembersLink[] = "a link made by uid 65534, neither root nor this user";
constexpr char kInMembersFolder[] = "a link in a folder of uid 65534, which neither root nor this user owns";

std::string left_out(int n, const std::string& why = kNotAFile) {
  return "qornctl: " + qorn::ctl::event_file_path(n) + " left out: " + why + "\n";
}

std::string too_large(int n, off_t size) {
  return "qornctl: " + qorn::ctl::event_file_path(n) + " holds " + std::to_string(size) +
         " bytes, more than the writers make a ring file; only the first " +
         std::to_string(qorn::ctl::kReadBound) + " are read\n";
}

// The ring's folder and /var/www writable by the log group's members, as on
// the device; numbers 1, 3 and 4 written by root (4 is the current file),
// and a file of root's own beside them that only root may read.
class QornctlPlanted : public testing::Test {
 protected:
  static constexpr char kVictim[] = "/var/www/victim";
  const std::string one = stamped("2026-02-01 00:00:00", "[LOW]one\n");
  const std::string three = stamped("2026-02-03 00:00:00", "[LOW]three\n");
  const std::string four = stamped("2026-02-04 00:00:00", "[LOW]four\n");

  void SetUp() override {
    QORN_REQUIRE_FORK();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as root and as uid " << kOtherUser;
    ASSERT_TRUE(qorn::test::fresh_store());
    reset();
  }
  void TearDown() override { ::chmod("/var/www", 0755); }

  void reset() {
    ASSERT_TRUE(qorn::test::fresh_device_folders());
    ASSERT_EQ(0, ::chmod("/var/www", 0777));
    make_ring_file(1, one, 1);
    make_ring_file(3, three, 3);
    make_ring_file(4, four, 4);
    ASSERT_EQ(0, ::chmod("/var/www/elog", 0777));
    ASSERT_TRUE(qorn::test::write_file(kVictim, "root only\nsecret\n"));
    ASSERT_EQ(0, ::chmod(kVictim, 0600));
  }
};

// A name that holds a link, a second name of another file or a pipe is
// left out, and said so with why; so is the whole folder when the other user
// put a link in its place. A link the device's own set-up made (root's) to
// put the folder or a ring file elsewhere is followed, as the writers follow
// it, but no link in a folder of the other user's, root's neither. A file of
// the debug pair that the writers refuse is named too.
TEST_F(QornctlPlanted, NothingIsReadThroughAPlantedName) {
  QORN_REQUIRE_TOOL_PROCESSES();
  struct Case {
    const char* what;
    std::function<void()> before;  // as root
    std::function<int()> plant;    // as the other user
    int code;
    std::string out, err;
    std::function<void()> after = nullptr;  // as root, after the planting
  };
  const std::string two_elsewhere = stamped("2026-02-02 00:00:00", "[LOW]two\n");
  auto make_data = [&] {
    ASSERT_EQ(0, ::mkdir("/var/www/data", 0755));
    ASSERT_TRUE(qorn::test::write_file("/var/www/data/two.log", two_elsewhere));
  };
  // The member moves the log folder aside and makes one of its own there,
  // with a ring file of its own (number 1) and a link of its own (number 3).
  auto own_folder = [&] {
    return ::rename("/var/www/elog", "/var/www/elog.old") == 0 && ::mkdir("/var/www/elog", 0777) == 0 &&
                   qorn::test::write_file("/var/www/elog/qornEvent1.log", one) &&
                   ::symlink("/var/www/elog.old/qornEvent3.log", "/var/www/elog/qornEvent3.log") == 0
               ? 0
               : 1;
  };
  const std::string two = qorn::ctl::event_file_path(2);
  const std::string current = qorn::ctl::event_file_path(5);  // newer than 4, before the gap at 6
  const Case cases[] = {
      {"a link to a file only root may read", nullptr, [&] { return ::symlink(kVictim, two.c_str()); }, 0,
       one + three + four, left_out(2, kMembersLink)},
      {"the same as the current file", nullptr, [&] { return ::symlink(kVictim, current.c_str()); }, 0,
       one + three + four, left_out(5, kMembersLink)},
      {"root's own link to a ring file elsewhere",
       [&] {
         make_data();
         ASSERT_EQ(0, ::symlink("/var/www/data/two.log", two.c_str()));
       },
       nullptr, 0, one + two_elsewhere + three + four, ""},
      {"a folder of the other user's at the folder's name, with root's link in it", make_data, own_folder, 0,
       one, left_out(2, kInMembersFolder) + left_out(3, kMembersLink),
       [&] { ASSERT_EQ(0, ::symlink("/var/www/data/two.log", two.c_str())); }},
      {"root's own link at a file of the debug pair", make_data, [] { return 0; }, 0, one + three + four, "",
       [] { ASSERT_EQ(0, ::symlink("/var/www/data/two.log", "/var/www/qorn1.log")); }},
      {"links and pipes at the debug pair's names", nullptr,
       [] {
         return ::symlink(kVictim, "/var/www/qorn1.log") == 0 && ::mkfifo("/var/www/qorn2.log", 0666) == 0
                    ? 0
                    : 1;
       },
       0, one + three + four,
       std::string("qornctl: /var/www/qorn1.log refused by the log writers: ") + kMembersLink +
           "\nqornctl: /var/www/qorn2.log refused by the log writers: " + kNotAFile + "\n"},
      {"a second name of it, made while it was open to all", [] { ASSERT_EQ(0, ::chmod(kVictim, 0666)); },
       [&] { return ::link(kVictim, two.c_str()) == 0 && ::chmod(kVictim, 0600) != 0 ? 0 : 1; }, 0,
       one + three + four, left_out(2)},
      {"a pipe", nullptr, [&] { return ::mkfifo(two.c_str(), 0666); }, 0, one + three + four, left_out(2)},
      {"the folder, a link to one of the other user's",
       [] {
         ASSERT_EQ(0, ::mkdir("/var/www/other", 0777));
         ASSERT_EQ(0, ::chown("/var/www/other", kOtherUser, kOtherUser));
         ASSERT_TRUE(qorn::test::write_file("/var/www/other/qornEvent1.log", "root only\nsecret\n"));
         ASSERT_EQ(0, ::chmod("/var/www/other/qornEvent1.log", 0600));
       },
       [] {
         return ::rename("/var/www/elog", "/var/www/elog.old") == 0 &&
                        ::symlink("other", "/var/www/elog") == 0
                    ? 0
                    : 1;
       },
       1, "",
       std::string("qornctl: cannot open /var/www/elog: Permission denied (/var/www/elog is ") +
           kMembersLink + ")\n"},
      {"the folder, the device's own link to another place",
       [] {
         ASSERT_EQ(0, ::mkdir("/var/www/data", 0755));
         ASSERT_EQ(0, ::rename("/var/www/elog", "/var/www/data/elog"));
         ASSERT_EQ(0, ::symlink("/var/www/data/elog", "/var/www/elog"));
       },
       nullptr, 0, one + three + four, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    if (c.before) c.before();
    if (c.plant) {
      const int planted = as_other_user(c.plant);
      if (planted == kCannotBecome) GTEST_SKIP() << "this process cannot become uid " << kOtherUser;
      ASSERT_EQ(planted, 0);
    }
    if (c.after) c.after();
    auto r = qorn::test::run_tool("qornctl", {"log"});
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// A pipe under a ring name: qornctl must not wait on it while it holds the
// event-log lock, or every process's event line waits behind it. The
// follower leaves the name out, and a peer's line gets through and is
// shown.
TEST_F(QornctlPlanted, APipeAtARingNameHoldsNoWriterUp) {
  QORN_REQUIRE_TOOL_PROCESSES();
  {
    // The store and its log lock sets, as the device has them.
    qorn::test::StreamCapture captured_out(STDOUT_FILENO), captured_err(STDERR_FILENO);
    ASSERT_EQ(qorn_shm_init(), 1);
  }
  const std::string two = qorn::ctl::event_file_path(2);
  const int planted = as_other_user([&] { return ::mkfifo(two.c_str(), 0666); });
  if (planted == kCannotBecome) GTEST_SKIP() << "this process cannot become uid " << kOtherUser;
  ASSERT_EQ(planted, 0);

  const std::string out_path = "/qorn/pipe.out", err_path = "/qorn/pipe.err";
  pid_t follower =
      qorn::test::start_tool("qornctl", {"log", "--follow", "--interval", "20ms"}, out_path, err_path);
  EXPECT_TRUE(wait_until([&] { return read_file(out_path).size() >= (one + three + four).size(); }, 10s));
  EXPECT_EQ(event_from_a_fresh_process(true, 20s), 0) << "a peer's event line waited behind qornctl";
  const std::string peer = "[MINOR][INFO][SYSTEM]probe\n";
  EXPECT_TRUE(wait_until([&] { return read_file(out_path).find(peer) != std::string::npos; }, 10s));
  ::kill(follower, SIGINT);
  EXPECT_EQ(qorn::test::exit_code_of(qorn::test::wait_bounded(follower, 20s)), 0);
  const std::string out = read_file(out_path);
  EXPECT_TRUE(out.starts_with(one + three + four) &&
              has_shape(out.substr((one + three + four).size()), "[####-##-## ##:##:##] " + peer))
      << out;
  EXPECT_EQ(read_file(err_path), left_out(2));
}

// A file of 8 GiB that takes no room (all of it a hole) under a ring name:
// qornctl reads no more of it than a writer can have written, shows that
// one line of zero bytes cut, and says what it did.
TEST_F(QornctlPlanted, AHugeFileIsReadOnlyAsFarAsAWriterWrites) {
  QORN_REQUIRE_TOOL_PROCESSES();
  constexpr off_t kHuge = 8LL << 30;
  const std::string two = qorn::ctl::event_file_path(2);
  const int planted = as_other_user([&] {
    const int fd = ::open(two.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    const bool ok = fd >= 0 && ::ftruncate(fd, kHuge) == 0;
    if (fd >= 0) ::close(fd);
    return ok ? 0 : 1;
  });
  if (planted == kCannotBecome) GTEST_SKIP() << "this process cannot become uid " << kOtherUser;
  ASSERT_EQ(planted, 0);
  auto r = qorn::test::run_tool("qornctl", {"log"});
  EXPECT_EQ(r.exit_code, 0);
  std::string zeros;
  for (std::size_t i = 0; i < qorn::ctl::kLineCap; ++i) zeros += "\\x00";
  EXPECT_TRUE(r.out == one + zeros + " [line cut]\n" + three + four) << r.out.substr(0, 200);
  EXPECT_EQ(r.err, too_large(2, kHuge));
}

// Lines past the cap are shown up to it and marked; a character is never
// split; a file is read to the bound and no farther. Each file is the other
// user's, number 2 in the ring.
TEST_F(QornctlPlanted, LongLinesAreCutAndMarked) {
  const std::size_t cap = qorn::ctl::kLineCap;
  const auto bound = static_cast<std::size_t>(qorn::ctl::kReadBound);
  const std::string head = stamped("2026-02-02 00:00:00", "[MAJOR]");
  auto line_of = [&](std::size_t size, char fill = 'x') {
    return head + std::string(size - head.size(), fill);
  };
  const std::string mark = " [line cut]";
  // Lines of 1,000 bytes up to the bound, then one that crosses it.
  std::string to_bound;
  while (to_bound.size() + 1001 <= bound - 500) to_bound += line_of(1000) + "\n";
  const std::string crossing = line_of(bound - to_bound.size() + 1000);
  std::string exactly;
  while (exactly.size() + 1001 <= bound) exactly += line_of(1000) + "\n";
  exactly += line_of(bound - exactly.size() - 1) + "\n";
  ASSERT_EQ(exactly.size(), bound);
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    const char* what;
    std::string file, shown, err;
  };
  const std::string past = to_bound + crossing + "\nbeyond\n";
  const Case cases[] = {
      {"a line as long as the cap", line_of(cap) + "\n", line_of(cap) + "\n", ""},
      {"a byte longer", line_of(cap + 1) + "\n", line_of(cap) + mark + "\n", ""},
      {"a line of 4 MiB, the most a writer's file holds", line_of(4 << 20) + "\n" + line_of(50) + "\n",
       line_of(cap) + mark + "\n" + line_of(50) + "\n", ""},
      {"a character across the cap", line_of(cap - 1) + e_acute + "tail\n", line_of(cap - 1) + mark + "\n",
       ""},
      {"a character that ends at the cap", line_of(cap - 2) + e_acute + "tail\n",
       line_of(cap - 2) + e_acute + mark + "\n", ""},
      {"a file that ends at the bound", exactly, exactly, ""},
      {"a file that goes on past it", past,
       to_bound + crossing.substr(0, bound - to_bound.size()) + mark + "\n",
       too_large(2, static_cast<off_t>(past.size()))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    const int planted = plant_file(2, c.file);
    if (planted == kCannotBecome) GTEST_SKIP() << "this process cannot become uid " << kOtherUser;
    ASSERT_EQ(planted, 0);
    auto r = ctl({"log"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out == one + c.shown + three + four)
        << r.out.size() << " bytes; expected " << (one + c.shown + three + four).size();
    EXPECT_EQ(r.err, c.err);
  }
}

// Bytes read so far by a process (its reads of every kind).
long bytes_read_by(pid_t pid) {
  std::istringstream io(read_file("/proc/" + std::to_string(pid) + "/io"));
  for (std::string key; io >> key;) {
    long value = 0;
    io >> value;
    if (key == "rchar:") return value;
  }
  return -1;
}

// A line the other user appends to the current file in pieces, while
// qornctl follows, each piece read before the next comes: shown once, cut
// at the cap, and the line after it as written.
TEST_F(QornctlPlanted, AFollowerCutsALineThatGrowsPastTheCap) {
  QORN_REQUIRE_TOOL_PROCESSES();
  const std::string out_path = "/qorn/grow.out", err_path = "/qorn/grow.err";
  ASSERT_EQ(0, ::chmod(qorn::ctl::event_file_path(4).c_str(), 0666));
  pid_t follower =
      qorn::test::start_tool("qornctl", {"log", "--follow", "--interval", "20ms"}, out_path, err_path);
  ASSERT_TRUE(wait_until([&] { return read_file(out_path) == one + three + four; }, 10s))
      << read_file(err_path);
  const std::string head = stamped("2026-02-04 00:00:01", "[MAJOR]");
  const std::string pieces[] = {head + std::string(40000, 'a'), std::string(40000, 'b'),
                                std::string(40000, 'c'),
                                "end\n" + stamped("2026-02-04 00:00:02", "[LOW]after\n")};
  std::string whole;
  for (const auto& piece : pieces) {
    const long before = bytes_read_by(follower);
    const int appended = as_other_user([&] {
      const int fd = ::open(qorn::ctl::event_file_path(4).c_str(), O_WRONLY | O_APPEND);
      const bool ok =
          fd >= 0 && ::write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
      if (fd >= 0) ::close(fd);
      return ok ? 0 : 1;
    });
    if (appended == kCannotBecome) {
      ::kill(follower, SIGKILL);
      qorn::test::wait_bounded(follower, 20s);
      GTEST_SKIP() << "this process cannot become uid " << kOtherUser;
    }
    ASSERT_EQ(appended, 0);
    whole += piece;
    EXPECT_TRUE(
        wait_until([&] { return bytes_read_by(follower) >= before + static_cast<long>(piece.size()); }, 10s));
  }
  EXPECT_TRUE(wait_until([&] { return read_file(out_path).ends_with("after\n"); }, 10s));
  ::kill(follower, SIGINT);
  EXPECT_EQ(qorn::test::exit_code_of(qorn::test::wait_bounded(follower, 20s)), 0);
  EXPECT_EQ(read_file(out_path), one + three + four + whole.substr(0, qorn::ctl::kLineCap) + " [line cut]\n" +
                                     stamped("2026-02-04 00:00:02", "[LOW]after\n"));
  EXPECT_EQ(read_file(err_path), "");
}

// Changes made by another process, one at a time, each seen once; a stop
// signal ends the watch with 0.
TEST_F(QornctlStore, WatchSeesChangesMadeByAnotherProcess) {
  QORN_REQUIRE_TOOL_PROCESSES();
  struct Case {
    bool json;
    int stop_signal;
  };
  const Case cases[] = {{false, SIGINT}, {true, SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json ? "json" : "text");
    qorn_shm_set_picture_enable(0);
    std::vector<std::string> args{"watch", "picture_enable", "update_state", "--interval", "20ms"};
    if (c.json) args.push_back("--json");
    // A file of its own per case: the child creates it after the fork.
    const std::string base = c.json ? "/qorn/watch_json" : "/qorn/watch_text";
    const std::string out_path = base + ".out", err_path = base + ".err";
    pid_t watcher = qorn::test::start_tool("qornctl", args, out_path, err_path);
    auto line_count = [&] { return lines_of(read_file(out_path)).size(); };
    // The first two lines are the values at the start.
    ASSERT_TRUE(wait_until([&] { return line_count() >= 2; })) << read_file(err_path);
    for (int value : {1, 7}) {
      std::size_t seen = line_count();
      ASSERT_EQ(qorn::test::run_child([value] {
                  qorn_shm_set_picture_enable(value);
                  return 0;
                }).status,
                0);
      EXPECT_TRUE(wait_until([&] { return line_count() > seen; })) << "change to " << value << " not seen";
    }
    ::kill(watcher, c.stop_signal);
    EXPECT_EQ(qorn::test::exit_code_of(qorn::test::wait_bounded(watcher, 20s)), 0);
    EXPECT_EQ(read_file(err_path), "");

    auto lines = lines_of(read_file(out_path));
    ASSERT_EQ(lines.size(), 4u) << read_file(out_path);
    const std::string when = "####-##-## ##:##:##.###";
    if (c.json) {
      const std::pair<json, json> want[] = {{nullptr, 0}, {nullptr, 0}, {0, 1}, {1, 7}};
      const char* fields[] = {"picture_enable", "update_state", "picture_enable", "picture_enable"};
      for (std::size_t i = 0; i < lines.size(); ++i) {
        json j = json::parse(lines[i]);
        EXPECT_TRUE(has_shape(j["time"].get<std::string>(), when)) << lines[i];
        EXPECT_EQ(j["field"], fields[i]) << lines[i];
        EXPECT_EQ(j["old"], want[i].first) << lines[i];
        EXPECT_EQ(j["new"], want[i].second) << lines[i];
      }
    } else {
      const std::string want[] = {"picture_enable 0", "update_state 0", "picture_enable 0 -> 1",
                                  "picture_enable 1 -> 7"};
      for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(has_shape(lines[i], when + " " + want[i])) << lines[i];
      }
    }
  }
}

}  // namespace
