/*
 * Turns one command line into one action on the device's shared records, message queues or other
 * fixed-key kernel objects, and gives back its exit code. run() builds the parser, whose option
 * checks refuse bad values before any command starts, then hands over to one cmd_ function or to
 * the watch and log commands in live.cc. The field commands look the name up first, then call
 * attach_store(), which fills the store's global pointers; the shm:: accessors depend on those, so
 * attaching has to come before a read or write. Apart from setup, lookups here pass no create
 * flag, so inspecting a device leaves its set of kernel objects as it was. Text from users and
 * from the store goes through escape_text() before it is printed, and errors go through fail().
 */
#include "qornctl.h"

#include <pwd.h>
#include <qorn/Qlib_mq.h>
#include <qorn/shm_store.h>
#include <qorn/sync_toolkit.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <ostream>
#include <utility>
#include <vector>

#include "common/ipc_creator.h"
#include "event_ring.h"
#include "live.h"
#include "mq_table.h"

namespace qorn::ctl {

namespace {

using shm::FieldRow;
using shm::Kind;
using shm::Record;
using json = nlohmann::ordered_json;

// The three records as the command line names them.
struct RecordInfo {
  Record record;
  const char* cli_name;
  std::uint32_t key;
  // Address of the store's own pointer to this record, so attach_store() can fill it in place;
  // null there means not attached.
  void** global;
};
// dump prints the records in this order. The names must agree with the list that run() accepts for
// RECORD, or a record could not be chosen by name.
const RecordInfo kRecords[] = {
    {Record::system_status, "system-status", QORN_SHM_KEY_SYSTEM_STATUS, &g_pQuoronSystemStatus},
    {Record::last_memory, "last-memory", QORN_SHM_KEY_LAST_MEMORY, &g_pQuoronLastMemory},
    {Record::tmp_new_setting, "tmp-new-setting", QORN_SHM_KEY_TMP_NEW_SETTING, &g_pQuoronTmpNewSetting},
};

// Attaches an existing segment of at least size bytes through the registry.
// Inspection never creates anything: a missing segment means the device has
// not been set up, and a smaller one would be read past its end.
void* attach_existing(std::uint32_t key, std::size_t size) {
  // Size 0 without IPC_CREAT is a pure lookup: it fails when no segment has the key and accepts
  // one of whatever size, which is why the size is compared next.
  int id = ::shmget(static_cast<key_t>(key), 0, 0);
  struct shmid_ds ds {};
  if (id < 0 || ::shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz < size) return nullptr;
  void* address = nullptr;
  // Only a return of 1 counts as attached; with anything else the caller gets null, the same
  // answer as for a missing segment.
  return qorn_shm_attach(key, &address) == 1 ? address : nullptr;
}

// An empty byte range stands for a record without an address here, so commands can tell a missing
// store from a bad value.
bool record_attached(Record r) { return !shm::record_bytes(r).empty(); }

bool is_integer(Kind k) { return k == Kind::unsigned_int || k == Kind::signed_int || k == Kind::index; }

using shm::int_range;
using shm::IntRange;
using shm::value_form;

// A field's value for JSON: integers as numbers, everything else as the
// escaped text form.
json json_value(const FieldRow& row, const std::string& text) {
  if (is_integer(row.kind)) {
    std::uint64_t v = 0;
    // The number is read from the store again instead of being parsed out of text. When that read
    // fails, the escaped text is the fallback.
    if (shm::read_field(row, v)) {
      // The 64 bits are taken as signed, so a pattern of all ones comes out as -1 and not as
      // 18446744073709551615.
      if (row.kind == Kind::signed_int) return static_cast<std::int64_t>(v);
      return v;
    }
  }
  return escape_text(text);
}

// ---- Commands ----------------------------------------------------------------

int cmd_get(const std::string& name, bool as_json, std::ostream& out, std::ostream& err) {
  const FieldRow* row = shm::find_field(name);
  // The name is settled before anything is attached, so a misspelt field is a usage error even on
  // a device without a store.
  if (!row) return fail(err, "unknown field '" + escape_text(name) + "'", kExitUsage);
  attach_store();
  std::string text;
  if (!shm::read_field_text(*row, text)) return fail(err, kNotSetUp);
  if (as_json) {
    out << json{{"field", row->name}, {"value", json_value(*row, text)}}.dump() << "\n";
  } else {
    out << escape_text(text) << "\n";
  }
  return kExitOk;
}

int cmd_set(const std::string& name, const std::string& value, std::ostream& err) {
  const FieldRow* row = shm::find_field(name);
  if (!row) return fail(err, "unknown field '" + escape_text(name) + "'", kExitUsage);
  // Checked in two stages: integers and text length here, before the store is touched, and the
  // remaining forms by write_field_text() below.
  if (auto why = value_error(*row, value)) {
    return fail(err, "bad value '" + escape_text(value) + "' for " + row->name + ": " + *why, kExitUsage);
  }
  attach_store();
  // Ruling out a missing record first is what allows a false from write_field_text() to be
  // reported as a bad value.
  if (!record_attached(row->record)) return fail(err, kNotSetUp);
  if (!shm::write_field_text(*row, value)) {
    return fail(err,
                "bad value '" + escape_text(value) + "' for " + row->name + ": expected " + value_form(*row),
                kExitUsage);
  }
  return kExitOk;
}

// An empty which means all records. A record that is not attached gets a note on err and the dump
// goes on; the command fails only when none of the wanted records could be shown.
int cmd_dump(const std::string& which, bool as_json, std::ostream& out, std::ostream& err) {
  attach_store();
  json doc = json::object();
  bool any = false;
  for (const auto& rec : kRecords) {
    if (!which.empty() && which != rec.cli_name) continue;
    if (!record_attached(rec.record)) {
      err << "qornctl: " << rec.cli_name << " is not available\n";
      continue;
    }
    any = true;
    json fields = json::array();
    if (!as_json) out << "[" << rec.cli_name << "] " << shm::record_size(rec.record) << " bytes\n";
    for (const auto& row : shm::field_rows()) {
      if (row.record != rec.record) continue;
      std::string text;
      shm::read_field_text(row, text);
      if (as_json) {
        fields.push_back({{"name", row.name},
                          {"offset", row.offset},
                          {"width", row.width},
                          {"kind", shm::kind_name(row.kind)},
                          {"lock", shm::lock_name(row.lock)},
                          {"value", json_value(row, text)}});
      } else {
        char head[64];
        // A 22-character name with numbers inside their columns takes 2+22+1+5+1+3+2 = 36
        // characters of the 64. The value goes straight to the stream, so its length is not bound
        // by this buffer.
        std::snprintf(head, sizeof head, "  %-22.*s %5u %3u  ", static_cast<int>(shm::kMaxFieldName),
                      row.name, static_cast<unsigned>(row.offset), static_cast<unsigned>(row.width));
        out << head << escape_text(text) << "\n";
      }
    }
    // The JSON document is keyed by record name, and ordered_json keeps the order of insertion, so
    // it lists records as the plain form does.
    if (as_json) doc[rec.cli_name] = {{"size", shm::record_size(rec.record)}, {"fields", fields}};
  }
  if (!any) return fail(err, kNotSetUp);
  if (as_json) out << doc.dump(2) << "\n";
  return kExitOk;
}

std::string hex_key(std::uint32_t key) {
  char buf[16];
  // Zero-padded to eight digits: 26 becomes "0x0000001a", ten characters and the terminator in a
  // buffer of 16.
  std::snprintf(buf, sizeof buf, "0x%08x", key);
  return buf;
}

// Sets what the queue table says about each row beside what the kernel holds under that row's key,
// so a table that disagrees with the kernel shows up. Either side may be missing: without a table
// its columns are empty and the queues are still listed.
int cmd_queues(bool as_json, std::ostream& out) {
  void* table = attach_existing(mq::kTableShmKey, mq::kTableSize);
  json rows = json::array();
  if (!as_json) {
    if (!table) out << "queue table not set up\n";
    out << "row  key       table_key  table_id  queue_id  messages  bytes\n";
  }
  for (std::uint32_t row = 0; row < mq::kTableRows; ++row) {
    std::uint32_t key = mq::kFirstQueueKey + row;
    // Without IPC_CREAT this only looks the queue up; -1 is shown as it is for a queue that does
    // not exist.
    int id = ::msgget(static_cast<key_t>(key), 0);
    struct msqid_ds ds {};
    // Finding an id needs no read permission, but IPC_STAT does. A queue this user may not read
    // therefore shows its id with empty counts.
    bool stat = id >= 0 && ::msgctl(id, IPC_STAT, &ds) == 0;
    if (as_json) {
      json r{{"row", row}, {"key", hex_key(key)}};
      // Both branches are wrapped in json because the conditional operator needs one common type
      // for the text and the null.
      r["table_key"] = table ? json(hex_key(mq::row_key(table, row))) : json(nullptr);
      r["table_id"] = table ? json(mq::row_id(table, row)) : json(nullptr);
      r["queue_id"] = id;
      r["messages"] = stat ? json(ds.msg_qnum) : json(nullptr);
      r["bytes"] = stat ? json(ds.msg_cbytes) : json(nullptr);
      rows.push_back(r);
    } else {
      char line[128];
      // The dashes stay in place for whatever could not be read, so the columns keep their
      // alignment.
      char tk[16] = "-", tid[16] = "-", msgs[24] = "-", bytes[24] = "-";
      if (table) {
        std::snprintf(tk, sizeof tk, "%08x", mq::row_key(table, row));
        std::snprintf(tid, sizeof tid, "%d", mq::row_id(table, row));
      }
      if (stat) {
        std::snprintf(msgs, sizeof msgs, "%lu", static_cast<unsigned long>(ds.msg_qnum));
        std::snprintf(bytes, sizeof bytes, "%lu", static_cast<unsigned long>(ds.msg_cbytes));
      }
      std::snprintf(line, sizeof line, "%-4u %08x  %-9s  %-8s  %-8d  %-8s  %s\n", row, key, tk, tid, id, msgs,
                    bytes);
      out << line;
    }
  }
  // "table" tells a missing table apart from one whose rows hold zeros; the queue rows are present
  // in both cases.
  if (as_json) out << json{{"table", table != nullptr}, {"queues", rows}}.dump(2) << "\n";
  return kExitOk;
}

// ---- objects -------------------------------------------------------------------

// One kernel object under a fixed key, as IPC_STAT shows it.
struct ObjectRow {
  // Sets only what is known before the kernel is asked; device_objects() fills in the rest once
  // the object is found.
  ObjectRow(const char* k, std::uint32_t fixed_key, std::string label)
      : kind(k), key(fixed_key), name(std::move(label)) {}
  const char* kind;  // "segment", "lock set", "queue"
  std::uint32_t key;
  std::string name;
  int id = -1;  // -1: no object under the key
  // These ids and the mode mean something only when id is not -1; for an absent object they keep
  // their zeros.
  uid_t creator = 0, owner = 0;
  unsigned mode = 0;
  std::optional<std::uint64_t> size;         // segments
  std::optional<std::uint64_t> attached;     // segments: processes attached
  std::optional<std::uint64_t> record_size;  // segments whose size the device fixes
  // "creator", "owner" or "size", as set by judge in device_objects(); empty when nothing is
  // unexpected or the object is absent.
  std::vector<std::string> flags;
};

// The size the device creates a segment with, rounded as qorn_shm_create
// rounds it; nothing for the segments whose creator chooses the size.
std::optional<std::uint64_t> device_segment_size(std::uint32_t key) {
  // Rounds up to a multiple of four: 4097 gives 4100, while 4096 stays as it is. A comparison with
  // the unrounded size would flag a segment that is as the device made it.
  auto rounded = [](std::uint32_t size) { return std::uint64_t{(size + 3u) & ~3u}; };
  switch (key) {
    case QORN_SHM_KEY_MESSAGE_QUEUE:
      return rounded(static_cast<std::uint32_t>(mq::kTableSize));
    case QORN_SHM_KEY_LAST_MEMORY:
      return rounded(QORN_LAST_MEMORY_SIZE);
    case QORN_SHM_KEY_TMP_NEW_SETTING:
      return rounded(QORN_TMP_NEW_SETTING_SIZE);
    case QORN_SHM_KEY_SYSTEM_STATUS:
      return rounded(QORN_SYSTEM_STATUS_SIZE);
    // Without a fixed size there is nothing to compare with, so these segments get no "size" flag.
    default:
      return std::nullopt;
  }
}

// Collects the registry's segments, then the two log lock sets, then the queues. Each goes through
// the same steps: look up by key, stat, take_perm, judge. judge has to come last because it reads
// the id, the owners and the sizes that the earlier steps set.
std::vector<ObjectRow> device_objects(uid_t expected) {
  std::vector<ObjectRow> rows;
  // Who made the object and who owns it now, from its permission record;
  // an object that cannot be read stands as missing.
  auto take_perm = [](ObjectRow& r, bool stat_ok, const struct ipc_perm& perm) {
    // Putting the id back to -1 also covers an object that was found but refused the stat; the
    // steps that follow then leave its empty stat buffer alone.
    if (!stat_ok) {
      r.id = -1;
      return;
    }
    // cuid is fixed when the object is made, while uid can be changed later with IPC_SET, so the
    // two are kept and flagged separately.
    r.creator = perm.cuid;
    r.owner = perm.uid;
    // Keeps the nine permission bits; the kernel stores status bits in the same field, such as the
    // mark on a segment waiting to be destroyed.
    r.mode = perm.mode & 0777u;
  };
  auto judge = [expected](ObjectRow& r) {
    if (r.id < 0) return;
    if (r.creator != expected) r.flags.emplace_back("creator");
    if (r.owner != expected) r.flags.emplace_back("owner");
    // An exact comparison works because shm_segsz is the size asked for at creation, not one
    // rounded up to whole pages.
    if (r.record_size && r.size && *r.size != *r.record_size) r.flags.emplace_back("size");
  };
  for (const ShmSegmentEntry& entry : shm_segment_table) {
    // strnlen bounds the name by its array, so a name that fills the array without a terminator is
    // not read past its end.
    ObjectRow r("segment", entry.key, std::string(entry.name, ::strnlen(entry.name, sizeof entry.name)));
    r.record_size = device_segment_size(entry.key);
    r.id = ::shmget(static_cast<key_t>(entry.key), 0, 0);
    struct shmid_ds ds {};
    // The permission record is passed by reference and read inside take_perm, after shmctl has
    // filled ds, so the order in which the arguments are evaluated does not matter.
    take_perm(r, r.id >= 0 && ::shmctl(r.id, IPC_STAT, &ds) == 0, ds.shm_perm);
    if (r.id >= 0) {
      r.size = ds.shm_segsz;
      r.attached = ds.shm_nattch;
    }
    judge(r);
    rows.push_back(std::move(r));
  }
  const std::pair<key_t, const char*> locks[] = {{QORN_DBGLOG_SEM_KEY, "debug-log semaphore"},
                                                 {QORN_EVTLOG_SEM_KEY, "event-log semaphore"}};
  for (const auto& [key, name] : locks) {
    ObjectRow r("lock set", static_cast<std::uint32_t>(key), name);
    // A count of 0 with no flags finds the set whatever its number of semaphores, and creates
    // nothing.
    r.id = ::semget(key, 0, 0);
    struct semid_ds ds {};
    take_perm(r, r.id >= 0 && sem_stat(r.id, ds), ds.sem_perm);
    judge(r);
    rows.push_back(std::move(r));
  }
  for (std::uint32_t row = 0; row < mq::kTableRows; ++row) {
    ObjectRow r("queue", mq::kFirstQueueKey + row, "queue " + std::to_string(row));
    r.id = ::msgget(static_cast<key_t>(r.key), 0);
    struct msqid_ds ds {};
    take_perm(r, r.id >= 0 && ::msgctl(r.id, IPC_STAT, &ds) == 0, ds.msg_perm);
    judge(r);
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string octal_mode(unsigned mode) {
  char buf[8];
  // Four digits with leading zeros, as chmod takes them: the bits rw-rw---- give "0660". The
  // caller passes a mode already cut down to nine bits, so the buffer is large enough.
  std::snprintf(buf, sizeof buf, "%04o", mode);
  return buf;
}

// Flags are part of the report and not a failure: the exit code is kExitOk whatever was found, so
// a script has to look at the flags themselves.
int cmd_objects(uid_t expected, bool as_json, std::ostream& out) {
  const std::vector<ObjectRow> rows = device_objects(expected);
  if (as_json) {
    json list = json::array();
    for (const ObjectRow& r : rows) {
      json o{{"kind", r.kind}, {"key", hex_key(r.key)}, {"name", r.name}};
      // An absent object has a null id and no owner, mode or size members, so a reader of the JSON
      // should test the id first.
      if (r.id < 0) {
        o["id"] = nullptr;
      } else {
        o["id"] = r.id;
        o["creator_uid"] = r.creator;
        o["owner_uid"] = r.owner;
        o["mode"] = octal_mode(r.mode);
        if (r.size) o["size"] = *r.size;
        if (r.attached) o["attached"] = *r.attached;
      }
      // Given for absent objects too, since it comes from the key and not from the kernel.
      if (r.record_size) o["record_size"] = *r.record_size;
      o["flags"] = r.flags;
      list.push_back(o);
    }
    out << json{{"expected_uid", expected}, {"objects", list}}.dump(2) << "\n";
    return kExitOk;
  }
  out << "expected uid " << expected << "\n";
  out << "kind      key         id          creator  owner    mode  size    attached  flags\n";
  for (const ObjectRow& r : rows) {
    char line[160];
    if (r.id < 0) {
      std::snprintf(line, sizeof line, "%-8s  0x%08x  %-10s  %-7s  %-7s  %-4s  %-6s  %-8s  %s\n", r.kind,
                    r.key, "absent", "-", "-", "-", "-", "-", "-");
    } else {
      std::string flags;
      // Joins the flags with commas and no blanks, for example "creator,owner", so they stay a
      // single column.
      for (const std::string& f : r.flags) flags += (flags.empty() ? "" : ",") + f;
      const std::string size = r.size ? std::to_string(*r.size) : "-";
      const std::string attached = r.attached ? std::to_string(*r.attached) : "-";
      std::snprintf(line, sizeof line, "%-8s  0x%08x  %-10d  %-7u  %-7u  %-4s  %-6s  %-8s  %s\n", r.kind,
                    r.key, r.id, static_cast<unsigned>(r.creator), static_cast<unsigned>(r.owner),
                    octal_mode(r.mode).c_str(), size.c_str(), attached.c_str(),
                    flags.empty() ? "-" : flags.c_str());
    }
    out << line;
  }
  return kExitOk;
}

// A last-memory record that is all zeros has never been written: the store
// has just been created, and the device must start from factory values.
bool last_memory_blank() {
  auto bytes = shm::record_bytes(Record::last_memory);
  // This has to be asked first: all_of is true for an empty range, so a record that is not
  // attached would pass for a blank one.
  if (bytes.empty()) return false;
  // Held over the whole scan, so a writer that keeps to the lock cannot change the record halfway
  // through.
  shm::LockGuard guard(shm::Lock::last_memory);
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
}

int cmd_setup(std::ostream& out, std::ostream& err) {
  int store = qorn_shm_init0();
  // Asked after the store start-up, which provides the records, and before anything is written.
  // One non-zero byte in last memory is enough to keep the stored settings, so running setup again
  // does not put a device in use back to factory values.
  bool defaults = last_memory_blank() && !shm::record_bytes(Record::tmp_new_setting).empty();
  if (defaults) {
    qorn_shm_default_last_memory();
    qorn_shm_default_tmp_new_setting();
  }
  // The queues are started even when the store start-up failed; both results are judged only
  // afterwards, the store's first.
  int queues = qorn_mq_init(1);
  if (store != 1) return fail(err, "store start-up failed");
  if (queues != 1) return fail(err, "queue start-up failed");
  out << "setup: store and queues ready\n";
  if (defaults) out << "setup: factory defaults written\n";
  return kExitOk;
}

int cmd_factory_reset(std::ostream& out, std::ostream& err) {
  attach_store();
  // The status record is required as well because the locks live in it.
  if (!record_attached(Record::last_memory) || !record_attached(Record::system_status))
    return fail(err, kNotSetUp);
  qorn_shm_factory_reset();
  out << "factory-reset: last memory holds the factory values\n";
  return kExitOk;
}

}  // namespace

// Attaches the three records (those that exist) for field access; the
// status record also carries the locks.
void attach_store() {
  for (const auto& i : kRecords) {
    // A pointer already set is kept, so further calls do not attach a record twice. A segment that
    // is missing or too small leaves null, which record_attached() and the field reads then
    // report.
    if (*i.global == nullptr) *i.global = attach_existing(i.key, shm::record_size(i.record));
  }
}

// Hands the code back so that a command can print and leave in one return statement. The message
// is printed as given, so callers escape foreign text before they put it in.
int fail(std::ostream& err, const std::string& message, int code) {
  err << "qornctl: " << message << "\n";
  return code;
}

// A const at namespace scope would be private to this file; the extern declaration in live.h is
// what lets live.cc use it.
const char* const kNotSetUp = "the shared store is not set up (run qornctl setup)";

// ---- Parsing helpers -----------------------------------------------------------

std::string escape_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  // Going through unsigned char matters: a negative char would be widened with its sign and print
  // as eight hex digits, more than the buffer holds.
  for (unsigned char c : raw) {
    // Doubling the backslash keeps the result unambiguous: the four characters \x01 in the input
    // come out as \\x01, while the single byte 1 comes out as \x01.
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// Milder than escape_text(): tabs, backslashes and well-formed UTF-8 pass unchanged, so log lines
// stay readable, and only what could steer a terminal or is not valid text becomes \xNN. The bytes
// C3 A9 are kept as one character, while C3 alone is shown as \xc3.
std::string terminal_line(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  auto escape = [&out](unsigned char c) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    out += hex;
  };
  // False past the end of the line, so a sequence cut short counts as malformed. The bounds can be
  // narrowed for the second byte, where some lead bytes allow less than 80 to BF.
  auto continuation = [&raw](std::size_t at, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (at >= raw.size()) return false;
    const auto c = static_cast<unsigned char>(raw[at]);
    return c >= lo && c <= hi;
  };
  for (std::size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        escape(c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // The length of a well-formed UTF-8 sequence led by c (no overlong
    // forms, no surrogates, nothing past U+10FFFF), or 0.
    std::size_t length = 0;
    // C0 and C1 are left out as lead bytes because they could only spell ASCII characters in an
    // overlong form.
    if (c >= 0xC2 && c <= 0xDF) {
      length = continuation(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // After E0 a second byte below A0 would be overlong; after ED one above 9F would be a
      // surrogate, as ED A0 80 is U+D800.
      const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      length = continuation(i + 1, lo, hi) && continuation(i + 2) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      // After F0 a second byte below 90 would be overlong; after F4 one above 8F is out of range,
      // as F4 90 80 80 would be U+110000.
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      length = continuation(i + 1, lo, hi) && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
    }
    // C2 80 to C2 9F are the C1 controls U+0080 to U+009F.
    const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(raw[i + 1]) <= 0x9F;
    // Only the lead byte is used up, and the next one is judged afresh. E2 82 41 thus gives
    // \xe2\x82A: the letter after a broken sequence is not swallowed.
    if (length == 0) {
      escape(c);  // a stray byte, a raw 0x9B among them
      ++i;
    } else if (c1) {
      escape(c);
      escape(static_cast<unsigned char>(raw[i + 1]));
      i += 2;
    } else {
      out.append(raw.substr(i, length));
      i += length;
    }
  }
  return out;
}

// Nothing means no objection was found here; otherwise the text names the expected form, for the
// caller to put into its message.
std::optional<std::string> value_error(const FieldRow& row, std::string_view text) {
  if (is_integer(row.kind)) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    IntRange r = int_range(row);
    // from_chars skips no blanks and takes no plus sign, and it stops at the first character that
    // does not fit. Requiring it to reach the end refuses "12x", which would otherwise be stored
    // as 12.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || v < r.min || v > r.max) {
      return "expected " + value_form(row);
    }
    return std::nullopt;
  }
  // The width counts bytes, not characters, and a text that fills the field exactly is accepted:
  // with a width of 16, 16 bytes pass and 17 do not.
  if (row.kind == Kind::text && text.size() > row.width) return "expected " + value_form(row);
  // The other forms are checked by the store's own parser, which refuses a
  // malformed value before it writes anything.
  return std::nullopt;
}

std::optional<uid_t> parse_user(std::string_view text) {
  std::uint32_t uid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // A number takes precedence, so a user name made only of digits is read as a uid. One too large
  // for 32 bits, such as 4294967296, fails here and is then looked up as a name.
  if (!text.empty() && ec == std::errc{} && end == text.data() + text.size()) {
    if (uid == static_cast<std::uint32_t>(-1)) return std::nullopt;  // (uid_t)-1 is no user
    return static_cast<uid_t>(uid);
  }
  // getpwnam_r needs a terminated string, which a string_view does not promise.
  const std::string name(text);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // An unknown name is not an error to getpwnam_r: it returns 0 and leaves found null, so both
  // have to be tested. The entry's strings lie in buf; only the uid leaves this function.
  if (::getpwnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return found->pw_uid;
}

// ---- Command line --------------------------------------------------------------

int run(int argc, char** argv, std::ostream& out, std::ostream& err) {
  // The parser keeps references to the local variables bound below and writes to them during
  // parse(), so they must live in this function until the command has been chosen.
  CLI::App app{"Set-up and inspection of the device's shared store and message queues"};
  app.name("qornctl");
  app.require_subcommand(1);
  bool as_json = false;
  app.add_flag("--json", as_json, "machine-readable output (get, dump, queues, objects, watch)");

  auto* setup = app.add_subcommand("setup",
                                   "start the store and the queue table as the set-up process does at boot "
                                   "(factory values into a new store)");
  auto* get = app.add_subcommand("get", "print one field of the shared records");
  auto* set = app.add_subcommand("set", "store one field of the shared records, under its lock");
  auto* dump = app.add_subcommand("dump", "every named field with its offset and value");
  auto* queues = app.add_subcommand("queues", "the nine message queues: ids, waiting messages and bytes");
  auto* objects = app.add_subcommand("objects",
                                     "every fixed-key segment, lock set and queue: who created and owns it, "
                                     "its mode and size; flags the unexpected");
  auto* reset = app.add_subcommand("factory-reset", "put the factory values into last memory");
  auto* watch = app.add_subcommand("watch",
                                   "follow fields until Ctrl-C: their values at the start, then one line "
                                   "per change (time, field, old -> new)");
  auto* log = app.add_subcommand("log", "print the event-log ring, oldest line first");
  // Lets a subcommand pass options it does not know up to the main command, so --json works after
  // the command name as well as before it.
  for (auto* sub : {setup, get, set, dump, queues, objects, reset, watch, log}) sub->fallthrough();

  std::string field, value, which;
  get->add_option("FIELD", field, "field name, as in the accessor (e.g. picture_enable)")->required();
  set->add_option("FIELD", field, "field name, as in the accessor (e.g. picture_enable)")->required();
  set->add_option("VALUE", value, "new value")->required();
  // Left optional: without it which stays empty and cmd_dump() shows all records.
  dump->add_option("RECORD", which, "one record only")
      ->check(CLI::IsMember({"last-memory", "tmp-new-setting", "system-status"}));

  std::string user_text;
  objects
      ->add_option("--user", user_text,
                   "the user every object should belong to: a name or a uid "
                   "(default: the user qornctl runs as)")
      ->type_name("USER")
      ->check([](const std::string& text) {
        // For CLI11 an empty string means the value is accepted and any other text is the error
        // message.
        return parse_user(text) ? std::string() : "not a user name or uid";
      });
  objects->footer(
      "Lists the 13 segments of the registry, the 2 log lock sets and the 9 queues under their fixed keys: "
      "id, creator uid, owner uid, mode and, for segments, size and attached processes. Flags: creator or "
      "owner when that uid is not the expected user's; size when a segment the device creates with a fixed "
      "record size (queue table, last memory, tmp new setting, system status) has another size. An "
      "object that does not exist is shown as absent.");

  // Both following commands share the interval's form.
  auto interval_check = [](const std::string& text) {
    // Because this check runs during parsing, the dispatch at the end can dereference
    // parse_interval() without testing it; the default of 100ms is a valid form too.
    return parse_interval(text) ? std::string()
                                : "expected 10ms to 3600s: a number of milliseconds, or with ms or s";
  };
  std::vector<std::string> fields;
  std::string interval_text = "100ms";
  watch->add_option("FIELD", fields, "field names, as in the accessors (e.g. picture_enable update_state)")
      ->required();
  watch
      ->add_option("--interval", interval_text,
                   "time between two reads: 250, 250ms or 2s (default 100ms); a change undone "
                   "within one interval is not seen")
      ->type_name("DURATION")
      ->check(interval_check);
  watch->footer(
      "Each field is read under its lock, one short copy per read. Ends with exit code 0 on Ctrl-C "
      "(SIGINT) or SIGTERM. With --json each line is one object: time, field, old (null on the first "
      "line), new.");

  bool follow = false;
  std::string since_text, severity_text;
  std::string log_interval_text = "100ms";
  log->add_flag("-f,--follow", follow,
                "keep printing the lines the writers add, across rotations, until Ctrl-C");
  log->add_option("--since", since_text,
                  "only lines stamped at TIME or later: \"YYYY-mm-dd HH:MM:SS\", \"YYYY-mm-dd HH:MM\", "
                  "\"YYYY-mm-dd\" (a T may replace the blank), or a span back from now: 90s, 15m, 2h, 1d")
      ->type_name("TIME")
      ->check([](const std::string& text) {
        return parse_since(text, std::time(nullptr)) ? std::string() : "not a TIME (see qornctl log --help)";
      });
  log->add_option("--severity", severity_text,
                  "only lines whose severity tag is LEVEL or graver: LOW, MINOR, NORMAL, MAJOR, CRITICAL, "
                  "BLOCKER (any case) or 1 to 6")
      ->type_name("LEVEL")
      ->check([](const std::string& text) {
        return parse_severity(text) ? std::string()
                                    : "expected LOW, MINOR, NORMAL, MAJOR, CRITICAL, BLOCKER or 1-6";
      });
  log->add_option("--interval", log_interval_text,
                  "with --follow, how often to look for new lines (default 100ms)")
      ->type_name("DURATION")
      ->check(interval_check);
  log->footer(
      "Lines read \"[YYYY-mm-dd HH:MM:SS] [SEVERITY][KIND][CATEGORY]message\" in the device's local time. "
      "--since compares that stamp with TIME as written, local time. --severity looks at the first tag "
      "after the stamp; a line without a severity tag is left out when --severity is given. A line "
      "without a stamp (the rest of a message that held a newline) goes with the line before it. "
      "Control characters (C0, DEL and C1) and bytes that are not UTF-8 are shown as \\xNN. A line longer "
      "than 64 KiB is shown up to there and ends in \" [line cut]\". The ring is read without holding the "
      "writers up: the event-log lock is taken only while the current file is looked up. Ring files are read "
      "as the writers write them: a link, a pipe or a file with a second name under a ring name is left out "
      "with a note on standard error, and no file is read past 4 MiB and 64 KiB, which the writers never "
      "pass.");

  // CLI11 would only say that a command is required.
  auto known = [&](const char* name) {
    // With a filter, get_subcommands() searches the commands that were defined, not those already
    // parsed, so this can be asked before parse().
    return !app.get_subcommands([&](CLI::App* sub) { return sub->check_name(name); }).empty();
  };
  // Only a first argument that is not an option is looked at; in other positions a wrong command
  // name is left to CLI11's own message.
  if (argc > 1 && argv[1][0] != '-' && !known(argv[1])) {
    return fail(err, "unknown command '" + escape_text(argv[1]) + "' (see qornctl --help)", kExitUsage);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help arrives as an exception as well, with code 0, and counts as success.
    // CLI11's various error codes are folded into the single usage code.
    int code = app.exit(e, out, err);
    return code == 0 ? kExitOk : kExitUsage;
  }

  if (setup->parsed()) return cmd_setup(out, err);
  if (get->parsed()) return cmd_get(field, as_json, out, err);
  if (set->parsed()) return cmd_set(field, value, err);
  if (dump->parsed()) return cmd_dump(which, as_json, out, err);
  if (queues->parsed()) return cmd_queues(as_json, out);
  // Without --user the effective uid is the one to compare with, as that is what the kernel
  // records as creator of the objects this process makes.
  if (objects->parsed())
    return cmd_objects(user_text.empty() ? ::geteuid() : *parse_user(user_text), as_json, out);
  if (reset->parsed()) return cmd_factory_reset(out, err);
  if (watch->parsed()) return watch_fields(fields, *parse_interval(interval_text), as_json, out, err);
  if (log->parsed()) {
    LogOptions options;
    options.follow = follow;
    // A span such as 15m is turned into a fixed stamp once, here, so with --follow the limit does
    // not move along with the clock.
    if (!since_text.empty()) options.since = parse_since(since_text, std::time(nullptr));
    if (!severity_text.empty()) options.min_severity = *parse_severity(severity_text);
    options.interval = *parse_interval(log_interval_text);
    return print_event_log(options, out, err);
  }
  // require_subcommand(1) makes parse() fail without a command, so this return only completes the
  // function's paths.
  return kExitUsage;
}

}  // namespace qorn::ctl
