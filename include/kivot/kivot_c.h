/* Kivot's C interface: make a QVF file from an old and a new file, read its
 * header, and apply it to the old file, checked as `kivot x` checks it.
 *
 * A QVF file encodes the new file as literal bytes and copies out of the
 * first KIVOT_DICTIONARY_SIZE bytes of the old file. The QVF bytes made here
 * are byte for byte those `kivot c` writes for the same files, names, date
 * and attributes, and every QVF file `kivot x` takes is taken here.
 *
 * C99, with no C++ type: any language that calls C calls this. Every call
 * works on what it is given alone (no files, no console, no program-wide
 * state), so calls may run on any number of threads at once. No call throws
 * or aborts: running out of memory is KIVOT_NO_MEMORY. A status is the number
 * of the message `kivot` shows, and exits with, in the same case. */
#ifndef KIVOT_KIVOT_C_H
#define KIVOT_KIVOT_C_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

/* What the shared library exports; everything else in it stays inside. */
#if defined(__GNUC__) && !defined(_WIN32)
#define KIVOT_API __attribute__((visibility("default")))
#else
#define KIVOT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define KIVOT_VERSION_MAJOR 1
#define KIVOT_VERSION_MINOR 0
#define KIVOT_VERSION_PATCH 0
#define KIVOT_VERSION_STRING "1.0.0"
/* MAJOR * 10000 + MINOR * 100 + PATCH */
#define KIVOT_VERSION_NUMBER 10000

/* Copies reach the old file's first KIVOT_DICTIONARY_SIZE bytes only; its
 * size and the CRC-16 of those bytes are recorded and checked, its other
 * bytes never read. */
#define KIVOT_DICTIONARY_SIZE 262144u

/* The longest name a QVF header stores, in bytes. */
#define KIVOT_MAX_NAME 255

typedef enum kivot_status {
  KIVOT_OK = 0,
  /* Applying: the stream is damaged or cut short, stands for another size
   * than the header records, or rebuilds a file of another CRC-16. */
  KIVOT_UNPACK_FAILED = 22,
  /* A file of more than 2^31 - 1 bytes, which the format cannot record. */
  KIVOT_TOO_LARGE = 24,
  /* A reader failed, a new file ended before its size or went on after it,
   * or an old file's start is shorter than min(size, dictionary). */
  KIVOT_READ_FAILED = 31,
  /* A name of more than KIVOT_MAX_NAME bytes, or a required pointer null. */
  KIVOT_BAD_ARGUMENT = 32,
  KIVOT_NO_MEMORY = 33,
  /* The progress callback asked to stop. */
  KIVOT_CANCELLED = 34,
  /* A QVF header of another method than -lz6-. */
  KIVOT_OTHER_METHOD = 36,
  /* A writer failed. */
  KIVOT_WRITE_FAILED = 37,
  /* Not a sound QVF header. */
  KIVOT_NOT_QVF_FILE = 40,
  /* The old file is not the size the header records. */
  KIVOT_BAD_OLD_SIZE = 41,
  /* The old file's CRC-16 is not the one the header records. */
  KIVOT_BAD_OLD_CRC = 42
} kivot_status;

/* The text `kivot` shows for `status` (the message of that number, without
 * the file name the program puts in front); "" for a number that is none of
 * the above. Never null; a static string. */
KIVOT_API const char* kivot_status_text(int status);

/* The library's version, as KIVOT_VERSION_STRING was when it was built. */
KIVOT_API const char* kivot_version(void);

/* What a QVF header records. Names are bytes as stored (Shift-JIS as a rule;
 * see the manual page), NUL-terminated, the old name without drive or
 * folder: never a path to open as it stands. */
typedef struct kivot_info {
  char new_name[KIVOT_MAX_NAME + 1];
  uint32_t new_time;       /* DOS date in the high 16 bits, DOS time in the low 16 */
  uint16_t new_attributes; /* 1 read-only, 2 hidden, 4 system, 0x20 archive */
  uint32_t new_size;
  uint16_t new_crc; /* CRC-16/ARC of the new file */
  char old_name[KIVOT_MAX_NAME + 1];
  uint32_t old_size;
  uint16_t old_crc;     /* CRC-16/ARC of the old file's first KIVOT_DICTIONARY_SIZE bytes */
  uint32_t packed_size; /* bytes of token stream */
  uint32_t header_size; /* bytes of header in front of the stream */
} kivot_info;

/* How far a run has come. `done` bytes of the new file out of `total` are
 * encoded (making) or written (applying); `literals` and `copies` count the
 * tokens so far (0 when applying); `last` is 1 at the run's end. */
typedef struct kivot_progress {
  uint64_t done;
  uint64_t total;
  uint64_t literals;
  uint64_t copies;
  int last;
} kivot_progress;

/* Called as a run goes (at its first and its last token, and every few
 * hundred tokens or 32 KB between). 0 goes on; any other value stops the
 * run, which then ends with KIVOT_CANCELLED. */
typedef int (*kivot_progress_fn)(void* context, const kivot_progress* progress);

/* Where bytes come from: up to `count` bytes into `into`, *done set to how
 * many, fewer only at the end and none after it. 0 on success, any other
 * value on a failure. */
typedef struct kivot_reader {
  void* context;
  int (*read)(void* context, uint8_t* into, size_t count, size_t* done);
} kivot_reader;

/* Where bytes go: `write` takes all `count` bytes; `write_at` writes over
 * bytes already written, from byte `offset` of the output on. Making needs
 * both (the header, which records the stream's length and the new file's
 * CRC-16, is written first and written again at the end); applying needs
 * `write` only. 0 on success, any other value on a failure. */
typedef struct kivot_writer {
  void* context;
  int (*write)(void* context, const uint8_t* from, size_t count);
  int (*write_at)(void* context, uint64_t offset, const uint8_t* from, size_t count);
} kivot_writer;

/* Bytes the library allocated; free them with kivot_buffer_free. */
typedef struct kivot_buffer {
  uint8_t* data;
  size_t size;
} kivot_buffer;

KIVOT_API void kivot_buffer_free(kivot_buffer* buffer);

/* What the maker records besides the files' bytes, and how it packs. Set by
 * kivot_make_options_init, then changed field by field. */
typedef struct kivot_make_options {
  /* sizeof(kivot_make_options), set by kivot_make_options_init: a later
   * library reads no field past it. */
  size_t struct_size;
  /* Taken as `kivot c` takes the names of its command line: 'a' to 'z'
   * upper-cased (Shift-JIS double-byte characters left as they are), then
   * cut to base name (8 bytes) and extension (4, the dot included), without
   * drive or folder. Null stores an empty name. */
  const char* new_name;
  const char* old_name;
  /* The new file's DOS date and time (the current local time after init)
   * and attributes (0x20, archive, after init). */
  uint32_t new_time;
  uint16_t new_attributes;
  /* Nonzero: the smallest stream (`kivot --smallest c`), at more time. */
  int smallest;
  kivot_progress_fn progress; /* may be null */
  void* progress_context;
} kivot_make_options;

KIVOT_API void kivot_make_options_init(kivot_make_options* options);

/* Optional settings of applying: null takes none. */
typedef struct kivot_apply_options {
  size_t struct_size; /* sizeof(kivot_apply_options), set by init */
  kivot_progress_fn progress;
  void* progress_context;
} kivot_apply_options;

KIVOT_API void kivot_apply_options_init(kivot_apply_options* options);

/* ---- In memory ------------------------------------------------------- */

/* The QVF file that rebuilds the new file from the whole old file, into
 * *qvf (left empty on a failure); *info, when not null, gets its header. */
KIVOT_API kivot_status kivot_make(const uint8_t* old_data, size_t old_size, const uint8_t* new_data,
                                  size_t new_size, const kivot_make_options* options,
                                  kivot_buffer* qvf, kivot_info* info);

/* The header at the front of a QVF file (the whole file or at least its
 * header): KIVOT_OK, KIVOT_NOT_QVF_FILE or KIVOT_OTHER_METHOD. */
KIVOT_API kivot_status kivot_read_info(const uint8_t* qvf_data, size_t qvf_size, kivot_info* info);

/* Rebuilds the new file from a QVF file and the whole old file: the header
 * is read, the old file checked by size (41) and CRC-16 (42), the stream
 * decoded to exactly the recorded new size and the result checked by its
 * CRC-16 (22 for either). *new_file gets the bytes only when all passed;
 * *info (when not null) the header as far as it was read. `options` may be
 * null. */
KIVOT_API kivot_status kivot_apply(const uint8_t* qvf_data, size_t qvf_size,
                                   const uint8_t* old_data, size_t old_size,
                                   const kivot_apply_options* options, kivot_buffer* new_file,
                                   kivot_info* info);

/* ---- Streaming, for files that do not fit in memory ------------------ */

/* The old file as the streaming calls take it: its first
 * min(size, KIVOT_DICTIONARY_SIZE) bytes in memory (more are not looked at)
 * and its whole size. */
typedef struct kivot_old_file {
  const uint8_t* start;
  size_t start_size;
  uint64_t size;
} kivot_old_file;

/* Reads exactly `new_size` bytes of the new file and writes the QVF file:
 * the bytes kivot_make gives. On a failure the writer holds an incomplete
 * file, which the caller discards. */
KIVOT_API kivot_status kivot_make_stream(const kivot_old_file* old_file, kivot_reader* new_file,
                                         uint64_t new_size, const kivot_make_options* options,
                                         kivot_writer* qvf, kivot_info* info);

/* Reads the header; the reader then stands at the stream's first byte. */
KIVOT_API kivot_status kivot_read_info_stream(kivot_reader* qvf, kivot_info* info);

/* As kivot_apply, reading the QVF file and writing the new file as it is
 * decoded, before the CRC-16 of the whole is known: only KIVOT_OK makes the
 * bytes written the new file. */
KIVOT_API kivot_status kivot_apply_stream(kivot_reader* qvf, const kivot_old_file* old_file,
                                          const kivot_apply_options* options,
                                          kivot_writer* new_file, kivot_info* info);

/* ---- Checks and dates ------------------------------------------------ */

/* CRC-16/ARC (reflected polynomial 0xA001, initial value 0, no final XOR)
 * of `size` bytes, continued from `crc`. */
KIVOT_API uint16_t kivot_crc16(const uint8_t* data, size_t size, uint16_t crc);

/* The DOS date and time (date high, time low) of `seconds` in local time, as
 * `kivot c` records a file's: seconds rounded down to even, a time before
 * 1980 as 1 January 1980 00:00:00, one after 2107 as its last second. */
KIVOT_API uint32_t kivot_dos_time(time_t seconds);

/* The time_t of a DOS date and time taken as local time; a month or day of 0
 * counts as 1. */
KIVOT_API time_t kivot_time_from_dos(uint32_t dos_time);

#ifdef __cplusplus
}
#endif

#endif /* KIVOT_KIVOT_C_H */
