/* The records as the device's C programs see them: a pointer of the record
 * type from the store, fields read and written by name, checked against the
 * library's own accessors in both directions. C11, no extensions, no casts
 * of the record pointers. */
#include <math.h>
#include <pthread.h>
#include <qorn/Qlib_mq.h>
#include <qorn/shm_store.h>
#include <stdio.h>
#include <string.h>

#include "picture_upload.h"

/* Failed checks are counted here instead of ending the run, so one run can report several
   mismatches; main turns any nonzero count into exit status 1. */
static int failures;

/* The do/while wrapper makes the macro one statement, so it can stand as the unbraced body of a
   loop, as in tmp_new_setting. It does not leave the function: where a failed check would lead to
   a null dereference, the caller tests the pointer again and returns. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* A byte field of LastMemory and its accessors. */
struct byte_field {
  const char *name;
  void (*set)(int);
  int (*get)(void);
  /* Points straight into the shared record, past the accessors, so a set or get that uses another
     byte shows up as a mismatch. */
  uint8_t *field;
};

/* Tests each row both ways: write by accessor and read the field, then write the field and read by
   accessor. The second write uses value + 1, so a getter that merely returned what the setter was
   given would fail. Values must fit a byte: the 14 rows of last_memory use 0x5A to 0x67, and 0x68
   as the last value + 1. */
static void check_byte_fields(const struct byte_field *rows, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const struct byte_field *r = &rows[i];
    int value = 0x5A + (int)i;
    r->set(value);
    if (*r->field != value) {
      fprintf(stderr, "%s: accessor wrote %d, record field holds %d\n", r->name, value, *r->field);
      ++failures;
    }
    *r->field = (uint8_t)(value + 1);
    if (r->get() != value + 1) {
      fprintf(stderr, "%s: record field holds %d, accessor reads %d\n", r->name, value + 1, r->get());
      ++failures;
    }
  }
}

/* Fetches the record pointer once and keeps using it, so accessor writes must show through it
   without another fetch. The factory defaults come last because they overwrite values set earlier:
   interface_name goes from eth1 back to eth0. */
static void last_memory(void) {
  LastMemory *p = NULL;
  qorn_shm_get_last_memory_ptr(&p);
  CHECK(p != NULL);
  if (!p) return;

  qorn_shm_set_picture_enable(1);
  CHECK(p->picture_enable == 1);
  qorn_shm_set_picture_type(QORN_PICTURE_JPEG);
  CHECK(p->picture_type == 2);

  StreamBlock *stream = &p->body.stream_block;
  const struct byte_field rows[] = {
      {"picture_enable", qorn_shm_set_picture_enable, qorn_shm_get_picture_enable, &p->picture_enable},
      {"picture_type", qorn_shm_set_picture_type, qorn_shm_get_picture_type, &p->picture_type},
      {"net_mode", qorn_shm_set_net_mode, qorn_shm_get_net_mode, &p->net_mode},
      {"opt_354", qorn_shm_set_opt_354, qorn_shm_get_opt_354, &stream->opt_354},
      {"opt_1296", qorn_shm_set_opt_1296, qorn_shm_get_opt_1296, &stream->opt_1296},
      {"opt_1299", qorn_shm_set_opt_1299, qorn_shm_get_opt_1299, &stream->opt_1299},
      {"opt_1314", qorn_shm_set_opt_1314, qorn_shm_get_opt_1314, &stream->opt_1314},
      {"opt_1352", qorn_shm_set_opt_1352, qorn_shm_get_opt_1352, &stream->opt_1352},
      {"stream_profile", qorn_shm_set_stream_profile, qorn_shm_get_stream_profile, &stream->stream_profile},
      {"opt_1913", qorn_shm_set_opt_1913, qorn_shm_get_opt_1913, &p->body.opt_1913},
      {"opt_6724", qorn_shm_set_opt_6724, qorn_shm_get_opt_6724, &p->opt_6724},
      {"opt_6726", qorn_shm_set_opt_6726, qorn_shm_get_opt_6726, &p->opt_6726},
      {"opt_6732", qorn_shm_set_opt_6732, qorn_shm_get_opt_6732, &p->opt_6732},
      {"opt_6737", qorn_shm_set_opt_6737, qorn_shm_get_opt_6737, &p->opt_6737},
  };
  check_byte_fields(rows, sizeof rows / sizeof rows[0]);

  /* 16-bit values at odd and even offsets, read by value. */
  /* Timing index and aux: 16-bit fields whose accessors keep the low byte. */
  stream->output_timing = 0xFFFF;
  /* The field was filled with 0xFFFF so that the high byte must be cleared too: 0x0109 keeps 0x09,
     and the whole field reads 0x0009. */
  qorn_shm_set_output_timing(0x0109);
  CHECK(stream->output_timing == 0x0009);
  stream->output_aux = 0x0045;
  CHECK(qorn_shm_get_output_aux() == 0x45);
  /* The value wraps to 16 bits: 70000 - 65536 = 4464. */
  qorn_shm_set_opt_6738(70000);
  CHECK(p->opt_6738 == 4464);

  qorn_shm_set_timing_values(3840, 2160, 0, 5994);
  CHECK(stream->timing_values.width == 3840 && stream->timing_values.height == 2160 &&
        stream->timing_values.scan == 0 && stream->timing_values.rate == 5994);
  qorn_shm_set_custom_timing_1(1280, 720, 1, 5000);
  CHECK(stream->custom_timing_1.width == 1280 && stream->custom_timing_1.rate == 5000);
  OutputTiming custom0 = {640, 480, 0, 6000};
  stream->custom_timing_0 = custom0;
  /* s starts at 9 because the expected scan is 0; a getter that left it untouched would otherwise
     pass. */
  uint16_t w = 0, h = 0, s = 9, r = 0;
  qorn_shm_get_custom_timing_0(&w, &h, &s, &r);
  CHECK(w == 640 && h == 480 && s == 0 && r == 6000);

  qorn_shm_set_model_name("QORN-1");
  /* Six characters and two zero bytes: the comparison covers the terminator and the byte after it. */
  CHECK(memcmp(p->model_name, "QORN-1\0\0", 8) == 0);
  qorn_shm_set_interface_name("eth1");
  CHECK(strcmp(p->interface_name, "eth1") == 0);
  const unsigned char mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  qorn_shm_set_mac_address(mac);
  /* Twelve lowercase hex digits without separators, then four zero bytes, make up the 16 bytes
     compared. */
  CHECK(memcmp(p->mac_text, "001a2b3c4d5e\0\0\0\0", 16) == 0);
  const unsigned char ip[4] = {192, 168, 100, 200};
  qorn_shm_set_ip_address(ip);
  CHECK(memcmp(p->ip_address, ip, 4) == 0);
  qorn_shm_set_dns_server(ip);
  CHECK(p->dns_server[3] == 200);
  qorn_shm_set_user_name("admin");
  qorn_shm_set_password("0000");
  CHECK(strcmp(p->body.account_block.user_name, "admin") == 0);
  CHECK(strcmp(p->body.account_block.password, "0000") == 0);

  /* The factory defaults fill the blocks the types name. */
  qorn_shm_default_last_memory();
  CHECK(strcmp(p->body.address_block.address_texts[0], "127.0.0.1") == 0);
  CHECK(strcmp(p->body.address_block.address_texts[7], "127.0.0.8") == 0);
  CHECK(p->body.address_block.word_0 == 48000);
  CHECK(strcmp(p->body.text_1914, "OFF") == 0);
  CHECK(strcmp(p->interface_name, "eth0") == 0);
}

static void tmp_new_setting(void) {
  TmpNewSetting *t = NULL;
  qorn_shm_get_tmp_new_setting_ptr(&t);
  CHECK(t != NULL);
  if (!t) return;
  qorn_shm_set_tmp_output_timing(9);
  const StreamBlock *stream = &t->body.stream_block;
  CHECK(stream->output_timing == 9);
  /* Only the timing index was set through an accessor here, yet the matching width, height, scan
     and rate are expected beside it. */
  CHECK(stream->timing_values.width == 1920 && stream->timing_values.height == 1080 &&
        stream->timing_values.scan == 0 && stream->timing_values.rate == 5994);
  CHECK(qorn_shm_get_tmp_output_timing() == 9);
  /* The bytes run from 0xA0 to 0xA7. All differ, so a shifted index is caught, and all are above
     0x7F, so a getter that sign-extended them would return a negative number. */
  for (int i = 0; i < 8; ++i) t->body.address_block.address_bytes[i] = (uint8_t)(0xA0 + i);
  for (int i = 0; i < 8; ++i) CHECK(qorn_shm_get_tmp_address_byte(i) == 0xA0 + i);
}

static void system_status(void) {
  SystemStatus *s = NULL;
  qorn_shm_get_system_status_ptr(&s);
  CHECK(s != NULL);
  if (!s) return;

  /* Cleared first, so that the 1 checked below can only come from the request. */
  s->update_state = 0;
  qorn_shm_set_update_request();
  CHECK(s->update_state == 1);
  qorn_shm_set_group_a(0x1234, 0xFEDC, -7, 2.5);
  CHECK(s->group_a_first == 0x1234 && s->group_a_second == 0xFEDC && s->group_a_word == -7);
  CHECK(fabs(s->group_a_real - 2.5) < 1e-12);
  /* -0.125 is a power of two and exact in binary, so the check below can compare with == and needs
     no tolerance. */
  s->group_b_real = -0.125;
  double real = 0;
  qorn_shm_get_group_b_real(&real);
  CHECK(real == -0.125);
  /* Only the low 16 bits stay: 0x1ABCD becomes 0xABCD. */
  qorn_shm_set_status_halfword(0x1ABCD);
  CHECK(s->status_halfword == 0xABCD);
  qorn_shm_set_debug_log_mode(3);
  CHECK(s->debug_log_mode == 3);
  s->debug_log_index = 1;
  CHECK(qorn_shm_get_debug_log_index() == 1);
  int anchor = 0;
  qorn_shm_set_stored_pointer(&anchor);
  CHECK(s->stored_pointer == &anchor);
  qorn_shm_set_defaults_selector(2);
  CHECK(s->defaults_selector == 2);

  /* After set-up the lock slots hold working mutexes, which a program that
   * works through the record takes itself. */
  CHECK(qorn_shm_init0() == 1);
  /* s was fetched before qorn_shm_init0 and is still used, so that call must leave the record at
     the same address. */
  CHECK(s->status_word4 == 3 && s->status_word5 == 1 && s->reset_word == 0);
  CHECK(pthread_mutex_lock(&s->last_memory_lock.mutex) == 0);
  s->defaults_selector = 0;
  /* Released before the accessor is called, so the next check does not depend on whether that
     accessor takes this lock itself. */
  CHECK(pthread_mutex_unlock(&s->last_memory_lock.mutex) == 0);
  CHECK(qorn_shm_get_defaults_selector() == 0);
  SystemStatus copy;
  qorn_shm_get_system_status(&copy);
  /* Both values were set before qorn_shm_init0, so this also requires set-up to keep them. */
  CHECK(copy.status_halfword == 0xABCD && copy.group_a_word == -7);
}

static void queue_table(void) {
  CHECK(qorn_mq_init(1) == 1);
  void *segment = NULL;
  CHECK(qorn_shm_attach(QORN_SHM_KEY_MESSAGE_QUEUE, &segment) == 1);
  if (!segment) return;
  const MqTableEntry *shared = segment;
  MqTableEntry own[MQ_TABLE_ROWS];
  for (int i = 0; i < MQ_TABLE_ROWS; ++i) {
    CHECK(shared[i].key == 0x55022001u + (uint32_t)i);
    CHECK(shared[i].queue_id >= 0);
    /* Copies the real queue ids, so row 1 of the program's own table still reaches a working queue
       once row 0 is disabled. */
    own[i] = shared[i];
  }
  /* A table of the program's own: row 0 without a queue fails sends. */
  own[0].queue_id = -1;
  qorn_mq_set_table(own, MQ_TABLE_ROWS);
  /* Four bytes with the terminator, which is sent and compared as well. */
  char text[4] = "abc";
  CHECK(qorn_mq_send(0x55022001, 1, text, sizeof text, __FILE__, __LINE__) == 0);
  CHECK(qorn_mq_send(0x55022002, 1, text, sizeof text, __FILE__, __LINE__) == 1);
  char back[4] = {0};
  /* The receive that does not wait turns a lost message into a failed check instead of a hang. */
  CHECK(qorn_mq_recv_nowait(0x55022002, 1, back, sizeof back) == 1);
  CHECK(memcmp(back, "abc", 4) == 0);
}

static void reload_request(void) {
  PictureReloadRequest request;
  /* Zeroed first, because the comparison below also covers bytes that no assignment sets. */
  memset(&request, 0, sizeof request);
  request.magic = QORN_PICTURE_RELOAD_MAGIC;
  request.argument = 7;
  unsigned char bytes[MQ_MSG_MAX];
  /* Copies MQ_MSG_MAX bytes out of request, so the record must be at least that long. */
  memcpy(bytes, &request, sizeof bytes);
  /* The magic's bytes come lowest first, as 2E 00 10 00, and the argument's low byte, 7, stands at
     offset 8. */
  const unsigned char head[9] = {0x2E, 0x00, 0x10, 0x00, 0, 0, 0, 0, 7};
  CHECK(memcmp(bytes, head, sizeof head) == 0);
  /* The soak test in web_abuse_test.cc counts on the same size: its record file must grow by 288
     bytes per upload. */
  CHECK(sizeof request == 288);
}

int main(void) {
  /* Must come first, since the parts below fetch pointers into the store. A failure is only
     counted; the three record parts then return early if their pointer is null. */
  CHECK(qorn_shm_init() == 1);
  last_memory();
  tmp_new_setting();
  system_status();
  queue_table();
  reload_request();
  if (failures) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  puts("records ok");
  return 0;
}
