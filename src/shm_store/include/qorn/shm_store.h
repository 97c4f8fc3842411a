/*
 * Shared state store of the device.
 *
 * The device's processes share their settings and status through System V
 * shared-memory segments with fixed keys. This module holds the process-local
 * registry of those segments, the three main records that live in them
 * (SystemStatus, LastMemory, TmpNewSetting) with their typed accessors and
 * locks, the factory defaults, and the output timings and stream profiles.
 * The quick-control run gate belongs to the store and is declared here too
 * (last section), but is built in its own module, qctrl_gate, because it
 * reports through the debug log, which sits above the store.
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

#include <pthread.h>
#include <qorn/api.h>
#include <stddef.h>
#include <stdint.h>

QORN_BEGIN_DECLS

/* ---- Segment registry ---------------------------------------------------- */

#define QORN_SHM_SEGMENT_COUNT 13

/* Keys of the thirteen segments, in the registry's order. */
#define QORN_SHM_KEY_MESSAGE_QUEUE 0x23021701u
#define QORN_SHM_KEY_THREADS 0x23022001u
#define QORN_SHM_KEY_LAST_MEMORY 0x23022201u
#define QORN_SHM_KEY_TMP_NEW_SETTING 0x23022401u
#define QORN_SHM_KEY_PRESET_LIST 0x23022801u
#define QORN_SHM_KEY_SOURCE_LIST 0x23022a01u
#define QORN_SHM_KEY_SOURCE_INDEX_LIST 0x23022c01u
#define QORN_SHM_KEY_SOURCE_MANUAL_DATA 0x23022e01u
#define QORN_SHM_KEY_SYNC_DATA 0x23042801u
#define QORN_SHM_KEY_SYNC_DATA_LIST 0x23042802u
#define QORN_SHM_KEY_SYSTEM_STATUS 0x23050900u
#define QORN_SHM_KEY_UVC_CAMERA_HANDLE 0x23052600u
#define QORN_SHM_KEY_PICTURE_HANDLE 0x23060600u

/* Sizes of the segments this library creates itself. */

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

/* ---- Record types --------------------------------------------------------
 *
 * The three records as complete C types, for the device's programs that
 * work on a record through its address (qorn_shm_get_*_ptr): such a caller
 * takes the record's lock itself, as the lock column of each accessor says.
 * The library itself reads the bytes through its own field table, which the
 * build checks against these declarations.
 *
 * Layout rules, checked below by static assertions in C and C++:
 * - Multi-byte values are little-endian, the device's native order, so the
 *   natural integer types are used for them.
 * - SystemStatus is naturally aligned (8 bytes, like its segment); every
 *   field sits at a multiple of its size and the gaps are named byte arrays.
 * - LastMemory, TmpNewSetting and their sub-blocks are packed (alignment 1):
 *   their 16-bit values sit at odd offsets as well, which a packed member is
 *   read correctly at. Take such a member's value, not its address: a
 *   uint16_t * to an odd offset is not a valid pointer.
 * - Byte ranges without a name are "bytes_<offset>"; the store does not use
 *   them apart from the factory defaults and whole-record copies.
 * - Text fields hold the text, NUL-filled, unterminated when it fills them.
 *   IPv4 addresses are four bytes, first octet first.
 * - The layouts are those of 64-bit Linux (x86_64 and aarch64).
 */

#define QORN_SHM_PACKED __attribute__((packed))

#if defined(__BYTE_ORDER__)
QORN_STATIC_ASSERT(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the records are little-endian");
#endif

#define QORN_LOCK_SLOT_SIZE 48u
#define QORN_OUTPUT_TIMING_SIZE 8u
#define QORN_SETTINGS_BODY_SIZE 6000u
#define QORN_STREAM_BLOCK_SIZE 1377u
#define QORN_ADDRESS_BLOCK_SIZE 160u
#define QORN_ACCOUNT_BLOCK_SIZE 64u

/* One record lock: a process-shared mutex in a 48-byte slot (the mutex size
 * on the device; a smaller platform mutex sits at the start of the slot). */
typedef union QornLockSlot {
  pthread_mutex_t mutex;
  unsigned char bytes[QORN_LOCK_SLOT_SIZE];
} QornLockSlot;
QORN_STATIC_ASSERT(sizeof(QornLockSlot) == QORN_LOCK_SLOT_SIZE, "a lock slot is 48 bytes");

/* A video timing: width in pixels, height in lines, scan flag (0 progressive,
 * 1 interlaced), rate in hundredths per second (5994 is 59.94). */
typedef struct QORN_SHM_PACKED OutputTiming {
  uint16_t width;
  uint16_t height;
  uint16_t scan;
  uint16_t rate;
} OutputTiming;

/*   OFFSET  SIZE  FIELD                LOCK */
typedef struct SystemStatus {
  uint8_t update_state;              /* 0      1  status: 0 none, 1 requested */
  uint8_t status_byte1;              /* 1      1  status */
  uint8_t status_byte2;              /* 2      1  status */
  uint8_t status_byte3;              /* 3      1  status */
  uint16_t group_a_first;            /* 4      2  status */
  uint16_t group_a_second;           /* 6      2  status */
  uint8_t group_a_byte;              /* 8      1  status */
  uint8_t bytes_9[7];                /* 9      7 */
  double group_a_real;               /* 16     8  status */
  int32_t group_a_word;              /* 24     4  status */
  uint8_t bytes_28[4];               /* 28     4 */
  void *stored_pointer;              /* 32     8  last memory */
  int32_t group_a_extra;             /* 40     4  status */
  uint8_t bytes_44[4];               /* 44     4 */
  uint16_t group_b_first;            /* 48     2  status */
  uint16_t group_b_second;           /* 50     2  status */
  uint8_t group_b_byte;              /* 52     1  status */
  uint8_t bytes_53[3];               /* 53     3 */
  double group_b_real;               /* 56     8  status */
  int32_t group_b_word;              /* 64     4  status */
  int32_t group_b_extra;             /* 68     4  status */
  int32_t status_word1;              /* 72     4  status */
  int32_t status_word2;              /* 76     4  status */
  uint8_t bytes_80[4];               /* 80     4 */
  int32_t debug_log_mode;            /* 84     4  none */
  int32_t debug_log_index;           /* 88     4  none */
  uint8_t bytes_92[4];               /* 92     4 */
  QornLockSlot last_memory_lock;     /* 96     48 */
  QornLockSlot tmp_new_setting_lock; /* 144 48 */
  QornLockSlot status_lock;          /* 192    48 */
  uint8_t status_byte4;              /* 240    1  none */
  uint8_t status_byte5;              /* 241    1  none */
  uint8_t bytes_242[38];             /* 242    38 */
  int32_t reset_word;                /* 280    4  none */
  uint8_t bytes_284[4];              /* 284    4 */
  uint8_t defaults_selector;         /* 288    1  last memory */
  uint8_t bytes_289[7];              /* 289    7 */
  int32_t status_word3;              /* 296    4  none */
  uint8_t bytes_300[4];              /* 300    4 */
  int32_t status_word4;              /* 304    4  none */
  int32_t status_word5;              /* 308    4  none */
  uint16_t status_halfword;          /* 312    2  status */
  uint8_t bytes_314[6];              /* 314    6 */
} SystemStatus;

/* The stream settings: two stream entries of one shape at block offsets 0
 * and 720, overlaid by the single settings below. Offsets in the block; the
 * LastMemory offset is 140 more (the names carry it). */
typedef struct QORN_SHM_PACKED StreamBlock {
  uint8_t bytes_0[214];         /* 0      214 */
  uint8_t opt_354;              /* 214    1  last memory */
  uint8_t bytes_215[941];       /* 215    941 */
  uint8_t opt_1296;             /* 1156   1  status */
  uint8_t opt_1297;             /* 1157   1  status */
  uint8_t opt_1298;             /* 1158   1  status */
  uint8_t opt_1299;             /* 1159   1  status */
  uint8_t bytes_1160[14];       /* 1160   14 */
  uint8_t opt_1314;             /* 1174   1  none */
  uint16_t output_timing;       /* 1175   2  timing index */
  uint16_t output_aux;          /* 1177   2 */
  OutputTiming timing_values;   /* 1179   8 */
  uint8_t bytes_1187[4];        /* 1187   4 */
  OutputTiming custom_timing_1; /* 1191   8  what index 1 stands for */
  uint8_t bytes_1199[4];        /* 1199   4 */
  OutputTiming custom_timing_0; /* 1203   8  what index 0 stands for */
  uint8_t bytes_1211[1];        /* 1211   1 */
  uint8_t opt_1352;             /* 1212   1  last memory */
  uint8_t bytes_1213[160];      /* 1213   160 */
  uint8_t stream_profile;       /* 1373   1  row of the stream profiles */
  uint8_t opt_1514;             /* 1374   1  last memory */
  uint8_t bytes_1375[1];        /* 1375   1 */
  uint8_t uvc_cam_audio_source; /* 1376   1  last memory */
} StreamBlock;

/* Offsets in the block. */
typedef struct QORN_SHM_PACKED AddressBlock {
  uint16_t word_0;           /* 0      2  factory value 48000 */
  uint8_t bytes_2[10];       /* 2      10 */
  uint8_t bytes_12[4];       /* 12     4 */
  char address_texts[8][17]; /* 16     136 dotted IPv4 texts */
  uint8_t address_bytes[8];  /* 152    8  one byte per text; no lock */
} AddressBlock;

typedef struct QORN_SHM_PACKED AccountBlock {
  char user_name[32]; /* 0      32 */
  char password[32];  /* 32     32 */
} AccountBlock;

/* The settings, once in LastMemory (offset 140) and once in TmpNewSetting
 * (offset 0). Offsets in the body. */
typedef struct QORN_SHM_PACKED SettingsBody {
  StreamBlock stream_block;   /* 0      1377 */
  uint8_t bytes_1377[2];      /* 1377   2 */
  uint8_t bytes_1379[9];      /* 1379   9 */
  uint8_t bytes_1388[149];    /* 1388   149 */
  AddressBlock address_block; /* 1537   160 */
  uint8_t bytes_1697[11];     /* 1697   11 */
  uint8_t bytes_1708[1];      /* 1708   1 */
  AccountBlock account_block; /* 1709   64  last memory */
  uint8_t opt_1913;           /* 1773   1  last memory */
  char text_1914[4];          /* 1774   4  text, factory value "OFF" */
  uint8_t bytes_1778[4222];   /* 1778   4222 */
} SettingsBody;

/* The device's settings ("last memory"). Lock: last memory unless stated. */
typedef struct QORN_SHM_PACKED LastMemory {
  char model_name[32];     /* 0      32 */
  char device_name[32];    /* 32     32 */
  char id_text[16];        /* 64     16 */
  uint8_t bytes_80[12];    /* 80     12 */
  char mac_text[16];       /* 92     16  12 lowercase hex digits, 4 NULs */
  char interface_name[15]; /* 108    15 */
  uint8_t net_mode;        /* 123    1 */
  uint8_t ip_address[4];   /* 124    4 */
  uint8_t subnet_mask[4];  /* 128    4 */
  uint8_t gateway[4];      /* 132    4 */
  uint8_t dns_server[4];   /* 136    4 */
  SettingsBody body;       /* 140    6000 */
  /* The tail. */
  uint8_t bytes_6140[582]; /* 6140   582 text areas */
  uint8_t bytes_6722[2];   /* 6722   2 */
  uint8_t opt_6724;        /* 6724   1 */
  uint8_t opt_6725;        /* 6725   1 */
  uint8_t opt_6726;        /* 6726   1  none */
  uint8_t opt_6727;        /* 6727   1 */
  uint8_t opt_6728;        /* 6728   1 */
  uint8_t opt_6729;        /* 6729   1  1 to 24 */
  uint8_t picture_enable;  /* 6730   1  1: show the custom picture */
  uint8_t picture_type;    /* 6731   1  1 BMP, 2 JPEG */
  uint8_t opt_6732;        /* 6732   1 */
  uint8_t bytes_6733[2];   /* 6733   2 */
  uint8_t opt_6735;        /* 6735   1 */
  uint8_t opt_6736;        /* 6736   1 */
  uint8_t opt_6737;        /* 6737   1 */
  uint16_t opt_6738;       /* 6738   2 */
  uint8_t bytes_6740[2];   /* 6740   2 */
} LastMemory;

/* Settings being prepared. Lock: tmp new setting. */
typedef struct QORN_SHM_PACKED TmpNewSetting {
  SettingsBody body;    /* 0      6000 */
  uint8_t tmp_tail[19]; /* 6000   19 */
} TmpNewSetting;

/* Every offset and size above, checked by the compiler. */
#define QORN_SHM_AT(type, field, offset) \
  QORN_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " sits at " #offset)

QORN_STATIC_ASSERT(sizeof(OutputTiming) == QORN_OUTPUT_TIMING_SIZE, "OutputTiming is 8 bytes");
QORN_SHM_AT(OutputTiming, width, 0);
QORN_SHM_AT(OutputTiming, height, 2);
QORN_SHM_AT(OutputTiming, scan, 4);
QORN_SHM_AT(OutputTiming, rate, 6);

QORN_STATIC_ASSERT(sizeof(SystemStatus) == QORN_SYSTEM_STATUS_SIZE, "SystemStatus is 320 bytes");
QORN_SHM_AT(SystemStatus, update_state, 0);
QORN_SHM_AT(SystemStatus, status_byte1, 1);
QORN_SHM_AT(SystemStatus, status_byte2, 2);
QORN_SHM_AT(SystemStatus, status_byte3, 3);
QORN_SHM_AT(SystemStatus, group_a_first, 4);
QORN_SHM_AT(SystemStatus, group_a_second, 6);
QORN_SHM_AT(SystemStatus, group_a_byte, 8);
QORN_SHM_AT(SystemStatus, group_a_real, 16);
QORN_SHM_AT(SystemStatus, group_a_word, 24);
QORN_SHM_AT(SystemStatus, stored_pointer, 32);
QORN_SHM_AT(SystemStatus, group_a_extra, 40);
QORN_SHM_AT(SystemStatus, group_b_first, 48);
QORN_SHM_AT(SystemStatus, group_b_second, 50);
QORN_SHM_AT(SystemStatus, group_b_byte, 52);
QORN_SHM_AT(SystemStatus, group_b_real, 56);
QORN_SHM_AT(SystemStatus, group_b_word, 64);
QORN_SHM_AT(SystemStatus, group_b_extra, 68);
QORN_SHM_AT(SystemStatus, status_word1, 72);
QORN_SHM_AT(SystemStatus, status_word2, 76);
QORN_SHM_AT(SystemStatus, debug_log_mode, 84);
QORN_SHM_AT(SystemStatus, debug_log_index, 88);
QORN_SHM_AT(SystemStatus, last_memory_lock, 96);
QORN_SHM_AT(SystemStatus, tmp_new_setting_lock, 144);
QORN_SHM_AT(SystemStatus, status_lock, 192);
QORN_SHM_AT(SystemStatus, status_byte4, 240);
QORN_SHM_AT(SystemStatus, status_byte5, 241);
QORN_SHM_AT(SystemStatus, reset_word, 280);
QORN_SHM_AT(SystemStatus, defaults_selector, 288);
QORN_SHM_AT(SystemStatus, status_word3, 296);
QORN_SHM_AT(SystemStatus, status_word4, 304);
QORN_SHM_AT(SystemStatus, status_word5, 308);
QORN_SHM_AT(SystemStatus, status_halfword, 312);
QORN_STATIC_ASSERT(sizeof(((SystemStatus *)0)->stored_pointer) == 8, "stored_pointer is 8 bytes");

QORN_STATIC_ASSERT(sizeof(StreamBlock) == QORN_STREAM_BLOCK_SIZE, "StreamBlock is 1377 bytes");
QORN_SHM_AT(StreamBlock, opt_354, 214);
QORN_SHM_AT(StreamBlock, opt_1296, 1156);
QORN_SHM_AT(StreamBlock, opt_1297, 1157);
QORN_SHM_AT(StreamBlock, opt_1298, 1158);
QORN_SHM_AT(StreamBlock, opt_1299, 1159);
QORN_SHM_AT(StreamBlock, opt_1314, 1174);
QORN_SHM_AT(StreamBlock, output_timing, 1175);
QORN_SHM_AT(StreamBlock, output_aux, 1177);
QORN_SHM_AT(StreamBlock, timing_values, 1179);
QORN_SHM_AT(StreamBlock, custom_timing_1, 1191);
QORN_SHM_AT(StreamBlock, custom_timing_0, 1203);
QORN_SHM_AT(StreamBlock, opt_1352, 1212);
QORN_SHM_AT(StreamBlock, stream_profile, 1373);
QORN_SHM_AT(StreamBlock, opt_1514, 1374);
QORN_SHM_AT(StreamBlock, uvc_cam_audio_source, 1376);

QORN_STATIC_ASSERT(sizeof(AddressBlock) == QORN_ADDRESS_BLOCK_SIZE, "AddressBlock is 160 bytes");
QORN_SHM_AT(AddressBlock, word_0, 0);
QORN_SHM_AT(AddressBlock, address_texts, 16);
QORN_SHM_AT(AddressBlock, address_bytes, 152);

QORN_STATIC_ASSERT(sizeof(AccountBlock) == QORN_ACCOUNT_BLOCK_SIZE, "AccountBlock is 64 bytes");
QORN_SHM_AT(AccountBlock, user_name, 0);
QORN_SHM_AT(AccountBlock, password, 32);

QORN_STATIC_ASSERT(sizeof(SettingsBody) == QORN_SETTINGS_BODY_SIZE, "SettingsBody is 6000 bytes");
QORN_SHM_AT(SettingsBody, stream_block, 0);
QORN_SHM_AT(SettingsBody, address_block, 1537);
QORN_SHM_AT(SettingsBody, account_block, 1709);
QORN_SHM_AT(SettingsBody, opt_1913, 1773);
QORN_SHM_AT(SettingsBody, text_1914, 1774);
QORN_SHM_AT(SettingsBody, bytes_1778, 1778);

QORN_STATIC_ASSERT(sizeof(LastMemory) == QORN_LAST_MEMORY_SIZE, "LastMemory is 6742 bytes");
QORN_SHM_AT(LastMemory, model_name, 0);
QORN_SHM_AT(LastMemory, device_name, 32);
QORN_SHM_AT(LastMemory, id_text, 64);
QORN_SHM_AT(LastMemory, mac_text, 92);
QORN_SHM_AT(LastMemory, interface_name, 108);
QORN_SHM_AT(LastMemory, net_mode, 123);
QORN_SHM_AT(LastMemory, ip_address, 124);
QORN_SHM_AT(LastMemory, subnet_mask, 128);
QORN_SHM_AT(LastMemory, gateway, 132);
QORN_SHM_AT(LastMemory, dns_server, 136);
QORN_SHM_AT(LastMemory, body, 140);
QORN_SHM_AT(LastMemory, bytes_6140, 6140);
QORN_SHM_AT(LastMemory, opt_6724, 6724);
QORN_SHM_AT(LastMemory, opt_6725, 6725);
QORN_SHM_AT(LastMemory, opt_6726, 6726);
QORN_SHM_AT(LastMemory, opt_6727, 6727);
QORN_SHM_AT(LastMemory, opt_6728, 6728);
QORN_SHM_AT(LastMemory, opt_6729, 6729);
QORN_SHM_AT(LastMemory, picture_enable, 6730);
QORN_SHM_AT(LastMemory, picture_type, 6731);
QORN_SHM_AT(LastMemory, opt_6732, 6732);
QORN_SHM_AT(LastMemory, opt_6735, 6735);
QORN_SHM_AT(LastMemory, opt_6736, 6736);
QORN_SHM_AT(LastMemory, opt_6737, 6737);
QORN_SHM_AT(LastMemory, opt_6738, 6738);

QORN_STATIC_ASSERT(sizeof(TmpNewSetting) == QORN_TMP_NEW_SETTING_SIZE, "TmpNewSetting is 6019 bytes");
QORN_SHM_AT(TmpNewSetting, body, 0);
QORN_SHM_AT(TmpNewSetting, tmp_tail, 6000);

/* ---- Store start-up and record addresses --------------------------------- */

/* Where the three records are attached in this process; null until
 * qorn_shm_init has attached them. */
/* NOLINTBEGIN(readability-identifier-naming): the g_pQuoron names are fixed by the device's peers. */
extern QORN_API void *g_pQuoronLastMemory;
extern QORN_API void *g_pQuoronTmpNewSetting;
extern QORN_API void *g_pQuoronSystemStatus;
/* NOLINTEND(readability-identifier-naming) */

/* Attaches the three records and creates or opens the two log semaphores.
 * Prints each failure and goes on; returns 1 when everything was set up. */
QORN_API int qorn_shm_init(void);
/* For the one process that sets the store up: qorn_shm_init, then the three
 * record locks and four status values. Returns 1 on success. */
QORN_API int qorn_shm_init0(void);

/* Store this process's address of the record in *out. */
QORN_API void qorn_shm_get_last_memory_ptr(LastMemory **out);
QORN_API void qorn_shm_get_system_status_ptr(SystemStatus **out);
QORN_API void qorn_shm_get_tmp_new_setting_ptr(TmpNewSetting **out);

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

/* ---- Quick-control run gate --------------------------------------------- */

/* Process-local values with the store's prefix: a quick-control operation's
 * running type (1 to 255, 0 when none runs) and a second value beside it;
 * setters keep the low 8 bits of value. Declared here, with every other
 * qorn_shm_ call, and built in the qctrl_gate module above the store (in
 * libqorn with the rest); qctrl_gate.h includes this header for them. */
QORN_API void qorn_shm_set_qctrl_running_type(int value);
QORN_API int qorn_shm_get_qctrl_running_type(void);
QORN_API void qorn_shm_set_qctrl_aux(int value);
QORN_API int qorn_shm_get_qctrl_aux(void);
/* Waits in 100 ms steps, at most wait_count steps (one when 0 or below), for
 * the running type to be 0; returns 0 when it is, 1 when the wait ran out. */
QORN_API int qorn_shm_wait_qctrl_idle(int wait_count);

QORN_END_DECLS
