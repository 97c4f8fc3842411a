// The C accessors of the plain fields, generated from the field tables in
// shm_fields.h. Accessors with behaviour of their own are written by hand in
// system_status.cc, last_memory.cc and output_timing.cc.
#include <qorn/shm_store.h>

#include <cstdint>

#include "shm_fields.h"

using namespace qorn::shm;

// Turns the three field lists into exported C functions. Each list row passes through
// QORN_SHM_GENERATE, whose api column selects a QORN_SHM_GEN_ macro, and that macro emits a
// getter, a setter, both or neither. The emitted bodies only forward the field's row to a helper,
// which finds the record and takes the lock.
#define QORN_SHM_GEN_G(name) \
  QORN_API int qorn_shm_get_##name(void) { return get_int(rows::name); }
#define QORN_SHM_GEN_S(name) \
  QORN_API void qorn_shm_set_##name(int value) { set_int(rows::name, value); }
#define QORN_SHM_GEN_GS(name) QORN_SHM_GEN_G(name) QORN_SHM_GEN_S(name)

// The caller's buffer needs the row's full width; a text that fills the field comes back without a
// terminator.
#define QORN_SHM_GEN_TEXT_G(name) \
  QORN_API void qorn_shm_get_##name(char* out) { get_text(rows::name, out); }
#define QORN_SHM_GEN_TEXT_S(name) \
  QORN_API void qorn_shm_set_##name(const char* text) { set_text(rows::name, text); }
#define QORN_SHM_GEN_TEXT_GS(name) QORN_SHM_GEN_TEXT_G(name) QORN_SHM_GEN_TEXT_S(name)

#define QORN_SHM_GEN_IP_G(name) \
  QORN_API void qorn_shm_get_##name(unsigned char* out) { get_raw(rows::name, out); }
#define QORN_SHM_GEN_IP_S(name) \
  QORN_API void qorn_shm_set_##name(const unsigned char* addr) { set_raw(rows::name, addr); }
#define QORN_SHM_GEN_IP_GS(name) QORN_SHM_GEN_IP_G(name) QORN_SHM_GEN_IP_S(name)

#define QORN_SHM_GEN_TIMING_G(name)                                                                      \
  QORN_API void qorn_shm_get_##name(uint16_t* width, uint16_t* height, uint16_t* scan, uint16_t* rate) { \
    get_timing(rows::name, width, height, scan, rate);                                                   \
  }
#define QORN_SHM_GEN_TIMING_S(name)                                              \
  QORN_API void qorn_shm_set_##name(int width, int height, int scan, int rate) { \
    set_timing(rows::name, width, height, scan, rate);                           \
  }
#define QORN_SHM_GEN_TIMING_GS(name) QORN_SHM_GEN_TIMING_G(name) QORN_SHM_GEN_TIMING_S(name)

// Expands to nothing, so an accessor written by hand is not defined a second time here.
#define QORN_SHM_GEN_HAND(name)

// With api GS and name x, pasting yields qorn_shm_get_x and qorn_shm_set_x; kind and lock reach
// the helpers through rows::x.
#define QORN_SHM_GENERATE(name, field, kind, lock, api) QORN_SHM_GEN_##api(name)

extern "C" {
QORN_SYSTEM_STATUS_FIELDS(QORN_SHM_GENERATE)
QORN_LAST_MEMORY_FIELDS(QORN_SHM_GENERATE)
QORN_TMP_NEW_SETTING_FIELDS(QORN_SHM_GENERATE)
}
