// The C interface as JavaScript meets it: making and applying stream the new
// file and the QVF file through calls into JavaScript, so that a run holds no
// more than the old file's first KIVOT_DICTIONARY_SIZE bytes in the module's
// memory, however large the files. The script on the other side
// (web/package/kivot-core.js) keeps one run's streams: stream 0 is read, stream
// 1 written. Numbers of 53 bits or more cross as doubles.
#include <emscripten.h>

#include <cstddef>
#include <cstdint>

#include "kivot/kivot_c.h"

// clang-format off
EM_JS(int, kivot_web_read, (uint8_t* into, size_t count, size_t* done), {
  return Module.kivotRun.read(into, count, done);
});
EM_JS(int, kivot_web_write, (const uint8_t* from, size_t count), {
  return Module.kivotRun.write(from, count);
});
EM_JS(int, kivot_web_write_at, (double offset, const uint8_t* from, size_t count), {
  return Module.kivotRun.writeAt(offset, from, count);
});
EM_JS(int, kivot_web_progress, (double done, double total, double literals, double copies,
                                int last), {
  return Module.kivotRun.progress(done, total, literals, copies, last);
});
// clang-format on

namespace {

int Read(void*, uint8_t* into, size_t count, size_t* done) {
  return kivot_web_read(into, count, done);
}

int Write(void*, const uint8_t* from, size_t count) { return kivot_web_write(from, count); }

int WriteAt(void*, uint64_t offset, const uint8_t* from, size_t count) {
  return kivot_web_write_at(static_cast<double>(offset), from, count);
}

int Progress(void*, const kivot_progress* progress) {
  return kivot_web_progress(static_cast<double>(progress->done),
                            static_cast<double>(progress->total),
                            static_cast<double>(progress->literals),
                            static_cast<double>(progress->copies), progress->last);
}

kivot_old_file OldFile(const uint8_t* start, size_t startSize, double size) {
  return kivot_old_file{start, startSize, static_cast<uint64_t>(size)};
}

}  // namespace

extern "C" {

// The QVF file of a new file of `newSize` bytes read from stream 0, written to
// stream 1. `time` below 0 keeps the current local time that init sets.
EMSCRIPTEN_KEEPALIVE int kivot_web_make(const uint8_t* oldStart, size_t oldStartSize,
                                        double oldSize, double newSize, const char* newName,
                                        const char* oldName, double time, int attributes,
                                        int smallest, int progress, kivot_info* info) {
  kivot_make_options options;
  kivot_make_options_init(&options);
  options.new_name = newName;
  options.old_name = oldName;
  if (time >= 0) options.new_time = static_cast<uint32_t>(time);
  options.new_attributes = static_cast<uint16_t>(attributes);
  options.smallest = smallest;
  if (progress != 0) options.progress = Progress;
  const kivot_old_file old = OldFile(oldStart, oldStartSize, oldSize);
  kivot_reader in{nullptr, Read};
  kivot_writer out{nullptr, Write, WriteAt};
  return kivot_make_stream(&old, &in, static_cast<uint64_t>(newSize), &options, &out, info);
}

// The new file rebuilt from the QVF file read from stream 0, written to
// stream 1.
EMSCRIPTEN_KEEPALIVE int kivot_web_apply(const uint8_t* oldStart, size_t oldStartSize,
                                         double oldSize, int progress, kivot_info* info) {
  kivot_apply_options options;
  kivot_apply_options_init(&options);
  if (progress != 0) options.progress = Progress;
  const kivot_old_file old = OldFile(oldStart, oldStartSize, oldSize);
  kivot_reader in{nullptr, Read};
  kivot_writer out{nullptr, Write, nullptr};
  return kivot_apply_stream(&in, &old, &options, &out, info);
}

// Where the fields of a kivot_info lie, for the script to read them: size,
// then the offsets of new_name, new_time, new_attributes, new_size, new_crc,
// old_name, old_size, old_crc, packed_size, header_size.
EMSCRIPTEN_KEEPALIVE const uint32_t* kivot_web_info_layout(void) {
  static const uint32_t kLayout[] = {
      sizeof(kivot_info),
      offsetof(kivot_info, new_name),
      offsetof(kivot_info, new_time),
      offsetof(kivot_info, new_attributes),
      offsetof(kivot_info, new_size),
      offsetof(kivot_info, new_crc),
      offsetof(kivot_info, old_name),
      offsetof(kivot_info, old_size),
      offsetof(kivot_info, old_crc),
      offsetof(kivot_info, packed_size),
      offsetof(kivot_info, header_size),
  };
  return kLayout;
}

}  // extern "C"
