/* Makes a QVF file through the Kivot library's C interface, streaming:
 *   make_qvf [--smallest] DIFF.QVF OLD NEW
 * writes DIFF.QVF as `kivot c DIFF.QVF OLD NEW` does, byte for byte: the
 * names as given (the library cuts them as kivot c does), the new file's
 * date and time, and its attributes (archive, and read-only where its owner
 * may not write it). The new file is read as it is packed and the QVF file
 * written as it goes; only the old file's first KIVOT_DICTIONARY_SIZE bytes
 * are held in memory. Exits with 0, else with the library's status (the
 * number of the message kivot c would show), or 1 for a file that cannot be
 * opened here. C99 and POSIX (stat); build it with
 *   cc make_qvf.c $(pkg-config --cflags --libs kivot) */
#define _POSIX_C_SOURCE 200809L

#include <kivot/kivot_c.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static int read_file(void* context, uint8_t* into, size_t count, size_t* done) {
  FILE* file = context;
  *done = fread(into, 1, count, file);
  return ferror(file) ? 1 : 0;
}

static int write_file(void* context, const uint8_t* from, size_t count) {
  return fwrite(from, 1, count, (FILE*)context) == count ? 0 : 1;
}

/* Writes over bytes already written, then goes back to the end, where the
 * next write goes. */
static int write_file_at(void* context, uint64_t offset, const uint8_t* from, size_t count) {
  FILE* file = context;
  if (offset > (uint64_t)LONG_MAX) return 1;
  if (fseek(file, (long)offset, SEEK_SET) != 0) return 1;
  if (fwrite(from, 1, count, file) != count) return 1;
  return fseek(file, 0, SEEK_END) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  kivot_make_options options;
  kivot_make_options_init(&options);
  int first = 1;
  if (argc == 5 && strcmp(argv[1], "--smallest") == 0) {
    options.smallest = 1;
    first = 2;
  }
  if (argc - first != 3) {
    fprintf(stderr, "usage: make_qvf [--smallest] DIFF.QVF OLD NEW\n");
    return 1;
  }
  const char* qvf_name = argv[first];
  const char* old_name = argv[first + 1];
  const char* new_name = argv[first + 2];

  struct stat old_stat;
  struct stat new_stat;
  FILE* old_file = fopen(old_name, "rb");
  FILE* new_file = fopen(new_name, "rb");
  if (old_file == NULL || new_file == NULL || fstat(fileno(old_file), &old_stat) != 0 ||
      fstat(fileno(new_file), &new_stat) != 0) {
    fprintf(stderr, "make_qvf: cannot open %s or %s\n", old_name, new_name);
    return 1;
  }

  /* The old file's start, all of it that copies can reach. */
  kivot_old_file old;
  const size_t start_size = (uint64_t)old_stat.st_size < KIVOT_DICTIONARY_SIZE
                                ? (size_t)old_stat.st_size
                                : KIVOT_DICTIONARY_SIZE;
  uint8_t* start = malloc(start_size > 0 ? start_size : 1);
  if (start == NULL || fread(start, 1, start_size, old_file) != start_size) {
    fprintf(stderr, "make_qvf: cannot read %s\n", old_name);
    return 1;
  }
  fclose(old_file);
  old.start = start;
  old.start_size = start_size;
  old.size = (uint64_t)old_stat.st_size;

  options.new_name = new_name;
  options.old_name = old_name;
  options.new_time = kivot_dos_time(new_stat.st_mtime);
  options.new_attributes = (new_stat.st_mode & S_IWUSR) != 0 ? 0x20 : 0x21;

  FILE* qvf_file = fopen(qvf_name, "wb");
  if (qvf_file == NULL) {
    fprintf(stderr, "make_qvf: cannot create %s\n", qvf_name);
    return 1;
  }
  kivot_reader reader = {new_file, read_file};
  kivot_writer writer = {qvf_file, write_file, write_file_at};
  kivot_info info;
  kivot_status status =
      kivot_make_stream(&old, &reader, (uint64_t)new_stat.st_size, &options, &writer, &info);
  free(start);
  fclose(new_file);
  if (fclose(qvf_file) != 0 && status == KIVOT_OK) status = KIVOT_WRITE_FAILED;
  if (status != KIVOT_OK) {
    fprintf(stderr, "make_qvf: failed with message %d: %s\n", (int)status,
            kivot_status_text(status));
    remove(qvf_name);
    return (int)status;
  }
  printf("%s: %lu bytes packed to %lu\n", info.new_name, (unsigned long)info.new_size,
         (unsigned long)info.packed_size);
  return 0;
}
