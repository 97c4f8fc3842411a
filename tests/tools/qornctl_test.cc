#include "qornctl.h"

#include <gtest/gtest.h>
#include <sys/msg.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Qlib_mq.h"
#include "shm_store.h"
#include "shm_store/shm_fields.h"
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
// device does it at boot; this process then holds the store as any other.
class QornctlStore : public testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStderr();
    auto r = ctl({"setup"});
    testing::internal::GetCapturedStderr();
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
  testing::internal::CaptureStderr();
  auto again = ctl({"setup"});
  testing::internal::GetCapturedStderr();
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
  std::size_t seen = 0;
  for (const auto& [rec, body] : doc.items()) {
    for (const auto& f : body["fields"]) {
      const auto& r = row(f["name"].get<std::string>().c_str());
      EXPECT_EQ(f["offset"], r.offset);
      EXPECT_EQ(f["width"], r.width);
      ++seen;
    }
  }
  EXPECT_EQ(seen, qorn::shm::field_rows().size());  // every row, of all three records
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

}  // namespace
