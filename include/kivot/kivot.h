// Kivot as a C++ library: make a QVF file from an old and a new file, read
// its header, and apply it to the old file, checked as `kivot x` checks it.
//
// A QVF file encodes the new file as literal bytes and copies out of the first
// 262,144 bytes of the old file. The QVF bytes made here are byte for byte
// those `kivot c` writes for the same files, names, date and attributes.
//
// This header is the C interface of kivot/kivot_c.h in C++ dress, inline:
// every call goes through the same C functions, so that a program in any
// language gets the same results, and the library exports C symbols only.
// Every call works on what it is given alone: no files, no console, no
// current folder and no program-wide state, so calls may run on any number of
// threads at once. A failure comes back as a value that names the message
// number (and exit code) `kivot` shows for the same failure; only a
// std::vector that cannot grow throws (std::bad_alloc), and an exception a
// caller's reader, writer or progress throws comes out of the call that ran
// it, after the library has stopped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivot/kivot_c.h"

namespace kivot {

// Copies reach the first kQvfDictionarySize bytes of the old file only; its
// size and CRC-16 are recorded and checked, its other bytes never read.
inline constexpr uint32_t kQvfDictionarySize = KIVOT_DICTIONARY_SIZE;

// 0 on success, else the number of the message `kivot` shows in that case;
// kivot_c.h tells each.
enum class QvfStatus : uint8_t {
  kOk = KIVOT_OK,
  kUnpackFailed = KIVOT_UNPACK_FAILED,
  kTooLarge = KIVOT_TOO_LARGE,
  kReadFailed = KIVOT_READ_FAILED,
  kBadName = KIVOT_BAD_ARGUMENT,
  kNoMemory = KIVOT_NO_MEMORY,
  kCancelled = KIVOT_CANCELLED,
  kOtherMethod = KIVOT_OTHER_METHOD,
  kWriteFailed = KIVOT_WRITE_FAILED,
  kNotQvfFile = KIVOT_NOT_QVF_FILE,
  kBadOldSize = KIVOT_BAD_OLD_SIZE,
  kBadOldCrc = KIVOT_BAD_OLD_CRC,
};

// The message number as an int (the exit code `kivot` would end with).
constexpr int MessageNumber(QvfStatus status) { return static_cast<int>(status); }

// The text `kivot` shows for the status, without the file name.
inline std::string_view StatusText(QvfStatus status) {
  return kivot_status_text(MessageNumber(status));
}

// What a QVF header records. Names are the base name and extension only, as
// `kivot x` uses them: never a folder.
struct QvfInfo {
  std::string newName;         // at most 12 bytes
  uint32_t newTime = 0;        // DOS date in the high 16 bits, DOS time in the low 16
  uint16_t newAttributes = 0;  // DOS attribute word: 1 read-only, 2 hidden, 4 system, 0x20 archive
  uint32_t newSize = 0;
  uint16_t newCrc = 0;  // CRC-16/ARC of the new file
  std::string oldName;
  uint32_t oldSize = 0;
  uint16_t oldCrc = 0;      // CRC-16/ARC of the old file's first kQvfDictionarySize bytes
  uint32_t packedSize = 0;  // bytes of token stream
  uint32_t headerSize = 0;  // bytes of header in front of the stream
};

// The DOS date and time (date high, time low) of `seconds` in local time.
inline uint32_t DosTime(std::time_t seconds) { return kivot_dos_time(seconds); }

// What the maker records of the two files besides their bytes. Names are
// taken as `kivot c` takes those of its command line: 'a' to 'z' upper-cased
// (Shift-JIS double-byte characters left as they are), then cut to base name
// (8 bytes) and extension (4, the dot included), without drive or folder.
struct QvfFileNames {
  std::string newName;
  std::string oldName;
  // DOS date high, time low, as `kivot c` reads it off the new file; now,
  // unless set.
  uint32_t newTime = DosTime(std::time(nullptr));
  uint16_t newAttributes = 0x20;
};

// Told how far a run has come (kivot_c.h, kivot_progress); false stops it,
// and the call ends with kCancelled.
using QvfProgress = std::function<bool(const kivot_progress&)>;

// How the maker packs.
struct QvfMakeOptions {
  bool smallest = false;  // the smallest stream, as `kivot --smallest c`, at more time
  QvfProgress progress;
};

// CRC-16/ARC (reflected polynomial 0xA001, initial value 0, no final XOR) of
// `bytes`, continued from `crc`.
inline uint16_t QvfCrc16(std::span<const uint8_t> bytes, uint16_t crc = 0) {
  return kivot_crc16(bytes.data(), bytes.size(), crc);
}

// ---- Streaming, for files that do not fit in memory -----------------------

// Where bytes come from.
class QvfReader {
 public:
  virtual ~QvfReader() = default;
  // Up to `count` bytes into `into`, `done` set to how many: fewer only at the
  // end, and none after it. False on a failure.
  virtual bool Read(uint8_t* into, size_t count, size_t& done) = 0;
};

// Where bytes go.
class QvfWriter {
 public:
  virtual ~QvfWriter() = default;
  // All `count` bytes, or false.
  virtual bool Write(const uint8_t* from, size_t count) = 0;
};

// A writer that can go back over what it wrote: the header, which records the
// stream's length and the new file's CRC-16, is known only once the new file
// has been read, yet stands in front of the stream. Held in memory the stream
// would cost as much as the new file; so the maker writes a header of the
// right length first and writes it again, complete, at the end.
class QvfRewritableWriter : public QvfWriter {
 public:
  // Writes `count` bytes over those already written from byte `offset` of the
  // output on (offset + count at most what was written). False on a failure.
  virtual bool WriteAt(uint64_t offset, const uint8_t* from, size_t count) = 0;
};

// The start of the old file: `start` holds its first min(size,
// kQvfDictionarySize) bytes (more are not looked at), `size` is its size.
struct QvfOldFile {
  std::span<const uint8_t> start;
  uint64_t size = 0;
};

// The whole old file in memory as a QvfOldFile.
inline QvfOldFile WholeOldFile(std::span<const uint8_t> bytes) { return {bytes, bytes.size()}; }

struct QvfStreamResult {
  QvfStatus status = QvfStatus::kOk;
  QvfInfo info;  // as far as known
};

namespace c_binding {

// The C++ callers' objects behind the C interface's callbacks. An exception
// they throw is held, the call answers a failure, and the exception comes
// out once the library has returned.
struct Calls {
  QvfReader* reader = nullptr;
  QvfWriter* writer = nullptr;
  QvfRewritableWriter* rewritable = nullptr;
  const QvfProgress* progress = nullptr;
  std::exception_ptr thrown;

  template <typename Call>
  int Guard(Call&& call) {
    try {
      return call() ? 0 : 1;
    } catch (...) {
      thrown = std::current_exception();
      return 1;
    }
  }
  static Calls& Of(void* context) { return *static_cast<Calls*>(context); }
  static int Read(void* context, uint8_t* into, size_t count, size_t* done) {
    Calls& calls = Of(context);
    return calls.Guard([&] { return calls.reader->Read(into, count, *done); });
  }
  static int Write(void* context, const uint8_t* from, size_t count) {
    Calls& calls = Of(context);
    return calls.Guard([&] { return calls.writer->Write(from, count); });
  }
  static int WriteAt(void* context, uint64_t offset, const uint8_t* from, size_t count) {
    Calls& calls = Of(context);
    return calls.Guard([&] { return calls.rewritable->WriteAt(offset, from, count); });
  }
  static int Progress(void* context, const kivot_progress* progress) {
    Calls& calls = Of(context);
    return calls.Guard([&] { return (*calls.progress)(*progress); });
  }
  kivot_reader Reader() { return {this, &Calls::Read}; }
  kivot_writer Writer() { return {this, &Calls::Write, rewritable ? &Calls::WriteAt : nullptr}; }
  QvfStatus Done(kivot_status status) {
    if (thrown) std::rethrow_exception(thrown);
    return static_cast<QvfStatus>(status);
  }
};

inline QvfInfo InfoOf(const kivot_info& info) {
  return {info.new_name, info.new_time, info.new_attributes, info.new_size,    info.new_crc,
          info.old_name, info.old_size, info.old_crc,        info.packed_size, info.header_size};
}

inline kivot_old_file OldFileOf(const QvfOldFile& old) {
  return {old.start.data(), old.start.size(), old.size};
}

}  // namespace c_binding

// Reads exactly `newSize` bytes of the new file from `newFile` and writes the
// QVF file to `qvf`: the same bytes MakeQvf gives. A new file that ends early
// or one that gives more is kReadFailed. On a failure `qvf` holds an
// incomplete file, which the caller discards.
inline QvfStreamResult MakeQvfStream(const QvfOldFile& oldFile, QvfReader& newFile,
                                     uint64_t newSize, const QvfFileNames& names,
                                     QvfRewritableWriter& qvf, const QvfMakeOptions& options = {}) {
  c_binding::Calls calls;
  calls.reader = &newFile;
  calls.writer = calls.rewritable = &qvf;
  calls.progress = &options.progress;
  kivot_make_options made;
  kivot_make_options_init(&made);
  made.new_name = names.newName.c_str();
  made.old_name = names.oldName.c_str();
  made.new_time = names.newTime;
  made.new_attributes = names.newAttributes;
  made.smallest = options.smallest ? 1 : 0;
  if (options.progress) {
    made.progress = &c_binding::Calls::Progress;
    made.progress_context = &calls;
  }
  const kivot_old_file old = c_binding::OldFileOf(oldFile);
  kivot_reader reader = calls.Reader();
  kivot_writer writer = calls.Writer();
  kivot_info info{};
  QvfStreamResult result;
  result.status = calls.Done(kivot_make_stream(&old, &reader, newSize, &made, &writer, &info));
  if (result.status == QvfStatus::kOk) result.info = c_binding::InfoOf(info);
  return result;
}

// Reads the header from `qvf`, which then stands at the first byte of the
// stream (or wherever reading stopped).
inline QvfStreamResult ReadQvfInfoStream(QvfReader& qvf) {
  c_binding::Calls calls;
  calls.reader = &qvf;
  kivot_reader reader = calls.Reader();
  kivot_info info{};
  QvfStreamResult result;
  result.status = calls.Done(kivot_read_info_stream(&reader, &info));
  if (result.status == QvfStatus::kOk) result.info = c_binding::InfoOf(info);
  return result;
}

// Reads the QVF file from `qvf`, checks the old file and writes the new file
// to `newFile`, as ApplyQvf. Bytes are written as they are decoded, before the
// CRC-16 of the whole is known: only kOk makes them the new file, and on any
// other status the caller discards what was written.
inline QvfStreamResult ApplyQvfStream(QvfReader& qvf, const QvfOldFile& oldFile, QvfWriter& newFile,
                                      const QvfProgress& progress = {}) {
  c_binding::Calls calls;
  calls.reader = &qvf;
  calls.writer = &newFile;
  calls.progress = &progress;
  kivot_apply_options options;
  kivot_apply_options_init(&options);
  if (progress) {
    options.progress = &c_binding::Calls::Progress;
    options.progress_context = &calls;
  }
  const kivot_old_file old = c_binding::OldFileOf(oldFile);
  kivot_reader reader = calls.Reader();
  kivot_writer writer = calls.Writer();
  kivot_info info{};
  info.header_size = 0;
  QvfStreamResult result;
  result.status = calls.Done(kivot_apply_stream(&reader, &old, &options, &writer, &info));
  if (info.header_size != 0) result.info = c_binding::InfoOf(info);
  return result;
}

// ---- In memory ------------------------------------------------------------

namespace c_binding {

class SpanReader final : public QvfReader {
 public:
  explicit SpanReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool Read(uint8_t* into, size_t count, size_t& done) override {
    done = std::min(count, bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, done, into);
    pos_ += done;
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

class VectorWriter final : public QvfRewritableWriter {
 public:
  explicit VectorWriter(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  bool Write(const uint8_t* from, size_t count) override {
    bytes_.insert(bytes_.end(), from, from + count);
    return true;
  }
  bool WriteAt(uint64_t offset, const uint8_t* from, size_t count) override {
    if (offset > bytes_.size() || count > bytes_.size() - offset) return false;
    std::copy_n(from, count, bytes_.begin() + static_cast<ptrdiff_t>(offset));
    return true;
  }

 private:
  std::vector<uint8_t>& bytes_;
};

}  // namespace c_binding

struct QvfMadeFile {
  QvfStatus status = QvfStatus::kOk;
  std::vector<uint8_t> qvf;  // the whole QVF file; empty on a failure
  QvfInfo info;              // its header
};

// The QVF file that rebuilds `newBytes` from `oldBytes` (the whole old file).
inline QvfMadeFile MakeQvf(std::span<const uint8_t> oldBytes, std::span<const uint8_t> newBytes,
                           const QvfFileNames& names, const QvfMakeOptions& options = {}) {
  QvfMadeFile made;
  c_binding::SpanReader newFile(newBytes);
  c_binding::VectorWriter qvf(made.qvf);
  const QvfStreamResult result =
      MakeQvfStream(WholeOldFile(oldBytes), newFile, newBytes.size(), names, qvf, options);
  made.status = result.status;
  made.info = result.info;
  if (made.status != QvfStatus::kOk) made.qvf.clear();
  return made;
}

struct QvfHeaderRead {
  QvfStatus status = QvfStatus::kOk;  // kOk, kNotQvfFile or kOtherMethod
  QvfInfo info;
};

// The header at the front of `qvf` (a whole QVF file, or at least its header).
inline QvfHeaderRead ReadQvfInfo(std::span<const uint8_t> qvf) {
  c_binding::SpanReader reader(qvf);
  const QvfStreamResult result = ReadQvfInfoStream(reader);
  return {result.status, result.info};
}

struct QvfAppliedFile {
  QvfStatus status = QvfStatus::kOk;
  std::vector<uint8_t> newBytes;  // the rebuilt new file; empty on a failure
  QvfInfo info;  // the header, with the new file's name, time and attributes; as far as read
};

// Rebuilds the new file from the QVF file `qvf` and the whole old file:
// the header is read, the old file checked by size (41) and CRC-16 (42), the
// stream decoded to exactly the recorded new size and the result checked by
// its CRC-16 (22 for either). New bytes are handed back only when all passed.
inline QvfAppliedFile ApplyQvf(std::span<const uint8_t> qvf, std::span<const uint8_t> oldBytes,
                               const QvfProgress& progress = {}) {
  QvfAppliedFile applied;
  c_binding::SpanReader reader(qvf);
  c_binding::VectorWriter newFile(applied.newBytes);
  const QvfStreamResult result = ApplyQvfStream(reader, WholeOldFile(oldBytes), newFile, progress);
  applied.status = result.status;
  applied.info = result.info;
  if (applied.status != QvfStatus::kOk) applied.newBytes.clear();
  return applied;
}

}  // namespace kivot
