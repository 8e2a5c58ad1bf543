/* Applies a QVF file to an old file through the Kivot library's C interface
 * and writes the rebuilt new file: apply_qvf DIFF.QVF OLD OUT. Exits with 0
 * when the new file is rebuilt and proven, else with the number of the
 * message kivot x would show (1 for a file that cannot be read or written
 * here). C99; build it with
 *   cc apply_qvf.c $(pkg-config --cflags --libs kivot) */
#include <kivot/kivot_c.h>
#include <stdio.h>
#include <stdlib.h>

/* The whole file at `path` in a block of malloc'ed memory; 0 when it cannot
 * be read. */
static int read_whole(const char* path, uint8_t** bytes, size_t* size) {
  FILE* in = fopen(path, "rb");
  size_t capacity = 65536;
  *bytes = malloc(capacity);
  *size = 0;
  if (in == NULL || *bytes == NULL) {
    if (in != NULL) fclose(in);
    free(*bytes);
    return 0;
  }
  for (;;) {
    *size += fread(*bytes + *size, 1, capacity - *size, in);
    if (*size < capacity) break;
    uint8_t* larger = realloc(*bytes, capacity * 2);
    if (larger == NULL) {
      fclose(in);
      free(*bytes);
      return 0;
    }
    *bytes = larger;
    capacity *= 2;
  }
  const int failed = ferror(in);
  fclose(in);
  if (failed) free(*bytes);
  return !failed;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: apply_qvf DIFF.QVF OLD OUT\n");
    return 1;
  }
  uint8_t* qvf;
  size_t qvf_size;
  uint8_t* old;
  size_t old_size;
  if (!read_whole(argv[1], &qvf, &qvf_size)) {
    fprintf(stderr, "apply_qvf: cannot read %s\n", argv[1]);
    return 1;
  }
  if (!read_whole(argv[2], &old, &old_size)) {
    fprintf(stderr, "apply_qvf: cannot read %s\n", argv[2]);
    free(qvf);
    return 1;
  }

  kivot_buffer rebuilt = {NULL, 0};
  kivot_info info;
  const kivot_status status = kivot_apply(qvf, qvf_size, old, old_size, NULL, &rebuilt, &info);
  free(qvf);
  free(old);
  if (status != KIVOT_OK) {
    fprintf(stderr, "apply_qvf: failed with message %d: %s\n", (int)status,
            kivot_status_text(status));
    return (int)status;
  }

  FILE* out = fopen(argv[3], "wb");
  int written = out != NULL && fwrite(rebuilt.data, 1, rebuilt.size, out) == rebuilt.size;
  if (out != NULL && fclose(out) != 0) written = 0;
  kivot_buffer_free(&rebuilt);
  if (!written) {
    fprintf(stderr, "apply_qvf: cannot write %s\n", argv[3]);
    return 1;
  }
  printf("%s: %lu bytes, DOS time %08lX, attributes %04X\n", info.new_name,
         (unsigned long)info.new_size, (unsigned long)info.new_time, (unsigned)info.new_attributes);
  return 0;
}
