/*
 * Shared state store of the device.
 *
 * The device's processes share their settings and status through System V
 * shared-memory segments with fixed keys. This module holds the process-local
 * registry of those segments, the three main records that live in them
 * (SystemStatus, LastMemory, TmpNewSetting) with their typed accessors and
 * locks, the factory defaults, and the output timings and stream profiles.
 * The quick-control run gate keeps the store's name prefix but lives in
 * qctrl_gate.h: it reports through the debug log, which sits above the store.
 *
 * Conventions of this module:
 * - Registry operations and start-up return 1 on success and 0 on failure.
 *   Accessors check nothing and report nothing; setters have no result.
 * - Every accessor takes the one lock that guards its field (a few fields have
 *   none), makes its one access and releases the lock. The only nesting is
 *   the tmp-new-setting lock before the last-memory lock.
 * - Signedness: byte and 16-bit fields are unsigned (getters return 0..255 or
 *   0..65535); 32-bit fields are signed. Setters store the low bits of their
 *   argument that fit the field.
 * - Text getters write exactly the field's size into the caller's buffer, and
 *   the text is unterminated when it fills the field: the buffer must hold the
 *   field's size (sizes below).
 * - Before qorn_shm_init has attached a record in this process, its getters
 *   return 0 and leave out-parameters untouched, and its setters do nothing.
 */
#pragma once

#include <stdint.h>

#ifndef QORN_API
#define QORN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Segment registry ---------------------------------------------------- */

#define QORN_SHM_SEGMENT_COUNT 13

/* Keys and sizes of the segments this library creates itself. */
#define QORN_SHM_KEY_MESSAGE_QUEUE 0x23021701u
#define QORN_SHM_KEY_LAST_MEMORY 0x23022201u
#define QORN_SHM_KEY_TMP_NEW_SETTING 0x23022401u
#define QORN_SHM_KEY_SYSTEM_STATUS 0x23050900u

#define QORN_LAST_MEMORY_SIZE 6742u
#define QORN_TMP_NEW_SETTING_SIZE 6019u
#define QORN_SYSTEM_STATUS_SIZE 320u

/* One row of the process-local registry. */
typedef struct ShmSegmentEntry {
  uint32_t key;     /* System V key of the segment */
  int32_t shm_id;   /* id last returned by shmget, -1 for none */
  uint32_t size;    /* size last asked for by qorn_shm_create, rounded up to 4 */
  uint8_t attached; /* 1 while attached through this row */
  char name[35];    /* label, NUL-padded */
  void *address;    /* attach address; all bits set after a failed attach */
} ShmSegmentEntry;

/* This process's registry: 13 rows in the device's fixed order. */
extern QORN_API ShmSegmentEntry shm_segment_table[QORN_SHM_SEGMENT_COUNT];

/* Gets (creating if missing) and attaches the segment of key; the size is
 * rounded up to a multiple of 4. A second call attaches a second time. */
QORN_API int qorn_shm_create(uint32_t key, uint32_t size, void **out);
/* Attaches the segment of key unless this process already has it through the
 * registry; without an earlier create only an existing segment is found. */
QORN_API int qorn_shm_attach(uint32_t key, void **out);
/* Copy length bytes at offset; fail unless attached and offset + length is
 * within the recorded size. Neither takes a lock. */
QORN_API int qorn_shm_write(uint32_t key, uint32_t offset, const void *source, uint32_t length);
QORN_API int qorn_shm_read(uint32_t key, uint32_t offset, void *destination, uint32_t length);
QORN_API int qorn_shm_detach(uint32_t key);
/* Marks the segment for removal; this process stays attached. */
QORN_API int qorn_shm_remove(uint32_t key);

/* ---- Store start-up and record addresses --------------------------------- */

/* Where the three records are attached in this process; null until
 * qorn_shm_init has attached them. */
extern QORN_API void *g_pQuoronLastMemory;
extern QORN_API void *g_pQuoronTmpNewSetting;
extern QORN_API void *g_pQuoronSystemStatus;

/* Attaches the three records and creates or opens the two log semaphores.
 * Prints each failure and goes on; returns 1 when everything was set up. */
QORN_API int qorn_shm_init(void);
/* For the one process that sets the store up: qorn_shm_init, then the three
 * record locks and four status values. Returns 1 on success. */
QORN_API int qorn_shm_init0(void);

QORN_API void qorn_shm_get_last_memory_ptr(void **out);
QORN_API void qorn_shm_get_system_status_ptr(void **out);
QORN_API void qorn_shm_get_tmp_new_setting_ptr(void **out);

/* ---- SystemStatus (320 bytes) -------------------------------------------- */

/* Update request: 0 none, 1 requested (set only from 0); 2, 4 and 0 are set by
 * the process that serves it. */
QORN_API void qorn_shm_set_update_request(void);
QORN_API void qorn_shm_set_update_state2(void);
QORN_API void qorn_shm_set_update_state4(void);
QORN_API void qorn_shm_clear_update_state(void);
QORN_API int qorn_shm_get_update_state(void);

QORN_API void qorn_shm_set_status_byte1(int value);
QORN_API int qorn_shm_get_status_byte1(void);
QORN_API void qorn_shm_set_status_byte2(int value);
QORN_API int qorn_shm_get_status_byte2(void);
QORN_API void qorn_shm_set_status_byte3(int value);
QORN_API int qorn_shm_get_status_byte3(void);

/* Stores the four values of a group under one hold of the status lock. */
QORN_API void qorn_shm_set_group_a(int first, int second, int word, double real);
QORN_API int qorn_shm_get_group_a_first(void);
QORN_API int qorn_shm_get_group_a_second(void);
QORN_API int qorn_shm_get_group_a_word(void);
QORN_API void qorn_shm_get_group_a_real(double *out);
QORN_API void qorn_shm_set_group_a_byte(int value);
QORN_API int qorn_shm_get_group_a_byte(void);
QORN_API void qorn_shm_set_group_a_extra(int value);
QORN_API int qorn_shm_get_group_a_extra(void);

QORN_API void qorn_shm_set_group_b(int first, int second, int word, double real);
QORN_API int qorn_shm_get_group_b_first(void);
QORN_API int qorn_shm_get_group_b_second(void);
QORN_API int qorn_shm_get_group_b_word(void);
QORN_API void qorn_shm_get_group_b_real(double *out);
QORN_API void qorn_shm_set_group_b_byte(int value);
QORN_API int qorn_shm_get_group_b_byte(void);
QORN_API void qorn_shm_set_group_b_extra(int value);
QORN_API int qorn_shm_get_group_b_extra(void);

QORN_API void qorn_shm_set_status_word1(int value);
QORN_API int qorn_shm_get_status_word1(void);
QORN_API void qorn_shm_set_status_word2(int value);
QORN_API int qorn_shm_get_status_word2(void);
QORN_API void qorn_shm_set_status_halfword(int value);
QORN_API int qorn_shm_get_status_halfword(void);

/* Copies the whole 320-byte record, lock slots included. */
QORN_API void qorn_shm_get_system_status(void *destination);

/* Guarded by the last-memory lock. */
QORN_API void qorn_shm_set_stored_pointer(void *value);
QORN_API void *qorn_shm_get_stored_pointer(void);
QORN_API void qorn_shm_set_defaults_selector(int value);
QORN_API int qorn_shm_get_defaults_selector(void);

/* Without a lock. */
QORN_API void qorn_shm_set_debug_log_mode(int value);
QORN_API int qorn_shm_get_debug_log_mode(void);
QORN_API void qorn_shm_set_debug_log_index(int value);
QORN_API int qorn_shm_get_debug_log_index(void);
QORN_API void qorn_shm_set_status_byte4(int value);
QORN_API int qorn_shm_get_status_byte4(void);
QORN_API void qorn_shm_set_status_byte5(int value);
QORN_API int qorn_shm_get_status_byte5(void);
QORN_API void qorn_shm_set_status_word3(int value);
QORN_API int qorn_shm_get_status_word3(void);
QORN_API void qorn_shm_set_status_word4(int value);
QORN_API int qorn_shm_get_status_word4(void);
QORN_API void qorn_shm_set_status_word5(int value);
QORN_API int qorn_shm_get_status_word5(void);

/* ---- LastMemory (6742 bytes) and TmpNewSetting (6019 bytes) -------------- */

/* Copies 6742 bytes over the whole LastMemory record. */
QORN_API void qorn_shm_set_last_memory(const void *image);

/* Text fields; sizes: model_name 32, device_name 32, id_text 16,
 * interface_name 15, user_name 32, password 32. */
QORN_API void qorn_shm_set_model_name(const char *text);
QORN_API void qorn_shm_get_model_name(char *out);
QORN_API void qorn_shm_get_device_name(char *out);
QORN_API void qorn_shm_set_id_text(const char *text);
/* Copies the 16 bytes as they are. */
QORN_API void qorn_shm_get_id_text(char *out);
/* mac: six bytes, stored as 12 lowercase hex digits and four NULs. */
QORN_API void qorn_shm_set_mac_address(const unsigned char *mac);
QORN_API void qorn_shm_set_interface_name(const char *text);
QORN_API void qorn_shm_get_interface_name(char *out);
QORN_API void qorn_shm_set_net_mode(int value);
QORN_API int qorn_shm_get_net_mode(void);

/* IPv4 addresses: four bytes, first octet first. */
QORN_API void qorn_shm_set_ip_address(const unsigned char *addr);
QORN_API void qorn_shm_get_ip_address(unsigned char *out);
QORN_API void qorn_shm_set_subnet_mask(const unsigned char *addr);
QORN_API void qorn_shm_set_gateway(const unsigned char *addr);
QORN_API void qorn_shm_set_dns_server(const unsigned char *addr);

QORN_API void qorn_shm_set_opt_354(int value);
QORN_API int qorn_shm_get_opt_354(void);
/* opt_1296 to opt_1299 are guarded by the status lock. */
QORN_API void qorn_shm_set_opt_1296(int value);
QORN_API int qorn_shm_get_opt_1296(void);
QORN_API void qorn_shm_set_opt_1297(int value);
QORN_API int qorn_shm_get_opt_1297(void);
QORN_API void qorn_shm_set_opt_1298(int value);
QORN_API int qorn_shm_get_opt_1298(void);
QORN_API void qorn_shm_set_opt_1299(int value);
QORN_API int qorn_shm_get_opt_1299(void);
/* Without a lock. */
QORN_API void qorn_shm_set_opt_1314(int value);
QORN_API int qorn_shm_get_opt_1314(void);
QORN_API void qorn_shm_set_opt_1352(int value);
QORN_API int qorn_shm_get_opt_1352(void);
QORN_API void qorn_shm_set_stream_profile(int value);
QORN_API int qorn_shm_get_stream_profile(void);
QORN_API int qorn_shm_get_opt_1514(void);
/* Prints "<name>() audio_source=<value>" to standard error, then stores. */
QORN_API void qorn_shm_set_uvc_cam_audio_source(int value);
QORN_API int qorn_shm_get_uvc_cam_audio_source(void);
QORN_API void qorn_shm_set_user_name(const char *text);
QORN_API void qorn_shm_set_password(const char *text);
QORN_API void qorn_shm_set_opt_1913(int value);
QORN_API int qorn_shm_get_opt_1913(void);

/* Byte i (0 to 7, unchecked) of the TmpNewSetting address bytes; no lock. */
QORN_API int qorn_shm_get_tmp_address_byte(int i);

QORN_API void qorn_shm_set_opt_6724(int value);
QORN_API int qorn_shm_get_opt_6724(void);
QORN_API void qorn_shm_set_opt_6725(int value);
QORN_API int qorn_shm_get_opt_6725(void);
/* Without a lock. */
QORN_API void qorn_shm_set_opt_6726(int value);
QORN_API int qorn_shm_get_opt_6726(void);
QORN_API void qorn_shm_set_opt_6727(int value);
QORN_API int qorn_shm_get_opt_6727(void);
/* A change of the stored value clears opt_6728_local. */
QORN_API void qorn_shm_set_opt_6728(int value);
QORN_API int qorn_shm_get_opt_6728(void);
/* Stored unchecked; the getter repairs 0 to 1 and values above 24 to 24. */
QORN_API void qorn_shm_set_opt_6729(int value);
QORN_API int qorn_shm_get_opt_6729(void);
/* 1: the picture service shows the custom picture. */
QORN_API void qorn_shm_set_picture_enable(int value);
QORN_API int qorn_shm_get_picture_enable(void);
/* 1 BMP, 2 JPEG. */
QORN_API void qorn_shm_set_picture_type(int value);
QORN_API int qorn_shm_get_picture_type(void);
QORN_API void qorn_shm_set_opt_6732(int value);
QORN_API int qorn_shm_get_opt_6732(void);
QORN_API void qorn_shm_set_opt_6735(int value);
QORN_API int qorn_shm_get_opt_6735(void);
QORN_API void qorn_shm_set_opt_6736(int value);
QORN_API int qorn_shm_get_opt_6736(void);
QORN_API void qorn_shm_set_opt_6737(int value);
QORN_API int qorn_shm_get_opt_6737(void);
QORN_API void qorn_shm_set_opt_6738(int value);
QORN_API int qorn_shm_get_opt_6738(void);

/* Process-local values, guarded by the last-memory lock. */
QORN_API void qorn_shm_set_opt_6728_local(int value);
QORN_API int qorn_shm_get_opt_6728_local(void);
QORN_API void qorn_shm_set_local_word(int value);
QORN_API void qorn_shm_get_local_word(uint16_t *out);

/* ---- Output timings and stream profiles ---------------------------------- */

/* A timing is width, height, scan flag (0 progressive, 1 interlaced) and rate
 * in hundredths per second. Index 0 and 1 stand for custom_timing_0 and
 * custom_timing_1, 2 to 22 for built-in timings, 23 and up for none. */
QORN_API void qorn_shm_set_output_timing(int value);
QORN_API int qorn_shm_get_output_timing(void);
QORN_API void qorn_shm_set_output_aux(int value);
QORN_API int qorn_shm_get_output_aux(void);
QORN_API void qorn_shm_set_timing_values(int width, int height, int scan, int rate);
QORN_API void qorn_shm_get_timing_values(uint16_t *width, uint16_t *height, uint16_t *scan, uint16_t *rate);
QORN_API void qorn_shm_set_custom_timing_1(int width, int height, int scan, int rate);
QORN_API void qorn_shm_get_custom_timing_1(uint16_t *width, uint16_t *height, uint16_t *scan, uint16_t *rate);
QORN_API void qorn_shm_set_custom_timing_0(int width, int height, int scan, int rate);
QORN_API void qorn_shm_get_custom_timing_0(uint16_t *width, uint16_t *height, uint16_t *scan, uint16_t *rate);

/* Stores the low 8 bits of index as the TmpNewSetting timing index and, for a
 * known index, its timing into TmpNewSetting. Takes the tmp-new-setting lock,
 * and the last-memory lock inside it for index 0 and 1. */
QORN_API void qorn_shm_set_tmp_output_timing(int index);
QORN_API int qorn_shm_get_tmp_output_timing(void);
QORN_API int qorn_shm_get_tmp_output_aux(void);
QORN_API void qorn_shm_get_tmp_timing_values(uint16_t *width, uint16_t *height, uint16_t *scan,
                                             uint16_t *rate);

/* The stream profile row that stream_profile names; a stream_profile of 10 or
 * more names no row and leaves the three values unchanged. */
QORN_API void qorn_shm_get_stream_profile_format(uint16_t *width, uint16_t *height, uint16_t *fps);

/* ---- Factory defaults ---------------------------------------------------- */

QORN_API void qorn_shm_default_last_memory(void);
/* Same as qorn_shm_default_last_memory. */
QORN_API void qorn_shm_factory_reset(void);
QORN_API void qorn_shm_default_tmp_new_setting(void);
/* The factory static IPv4 address, subnet mask and gateway. */
QORN_API void qorn_shm_default_network(void);
/* Sub-block initialisers; the caller holds the record's lock. */
QORN_API void qorn_shm_default_stream_block(void *block);
QORN_API void qorn_shm_default_address_block(void *block);
QORN_API void qorn_shm_default_account(void *block);

#ifdef __cplusplus
}
#endif
