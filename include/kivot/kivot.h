// Kivot as a library: make a QVF file from an old and a new file, read its
// header, and apply it to the old file, checked as `kivot x` checks it.
//
// A QVF file encodes the new file as literal bytes and copies out of the first
// 262,144 bytes of the old file. The QVF bytes made here are byte for byte
// those `kivot c` writes for the same files, names, date and attributes.
//
// Every call works on what it is given alone: no files, no console, no
// current folder and no program-wide state, so calls may run on any number of
// threads at once. A failure comes back as a value that names the message
// number (and exit code) `kivot` shows for the same failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivot {

// Copies reach the first kQvfDictionarySize bytes of the old file only; its
// size and CRC-16 are recorded and checked, its other bytes never read.
inline constexpr uint32_t kQvfDictionarySize = 262144;

// 0 on success, else the number of the message `kivot` shows in that case.
enum class QvfStatus : uint8_t {
  kOk = 0,
  // Applying: the stream is damaged or cut short, stands for another size
  // than the header records, gives a result of another CRC-16, or a reader or
  // writer failed on the way.
  kUnpackFailed = 22,
  kTooLarge = 24,     // a file of more than 2^31 - 1 bytes, which the format cannot record
  kReadFailed = 31,   // a new file that ends before its size or goes on after it, an old file's
                      // start shorter than it must be, a reader failing inside a header
  kBadName = 32,      // a name of more than 255 bytes, which `kivot c` refuses
  kOtherMethod = 36,  // a QVF header of another method than -lz6-
  kWriteFailed = 37,  // making: a writer failed, or the new file's reader did
  kNotQvfFile = 40,   // not a sound QVF header
  kBadOldSize = 41,   // the old file is not the size the header records
  kBadOldCrc = 42,    // the old file's CRC-16 is not the one the header records
};

// The message number as an int (the exit code `kivot` would end with).
constexpr int MessageNumber(QvfStatus status) { return static_cast<int>(status); }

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

// What the maker records of the two files besides their bytes. Names are
// taken as `kivot c` takes those of its command line: 'a' to 'z' upper-cased
// (Shift-JIS double-byte characters left as they are), then cut to base name
// (8 bytes) and extension (4, the dot included), without drive or folder.
struct QvfFileNames {
  std::string newName;
  std::string oldName;
  uint32_t newTime = 0;  // DOS date high, time low, as `kivot c` reads it off the new file
  uint16_t newAttributes = 0x20;
};

// CRC-16/ARC (reflected polynomial 0xA001, initial value 0, no final XOR) of
// `bytes`, continued from `crc`.
uint16_t QvfCrc16(std::span<const uint8_t> bytes, uint16_t crc = 0);

// ---- In memory ------------------------------------------------------------

struct QvfMadeFile {
  QvfStatus status = QvfStatus::kOk;
  std::vector<uint8_t> qvf;  // the whole QVF file; empty on a failure
  QvfInfo info;              // its header
};

// The QVF file that rebuilds `newBytes` from `oldBytes` (the whole old file).
QvfMadeFile MakeQvf(std::span<const uint8_t> oldBytes, std::span<const uint8_t> newBytes,
                    const QvfFileNames& names);

struct QvfHeaderRead {
  QvfStatus status = QvfStatus::kOk;  // kOk, kNotQvfFile or kOtherMethod
  QvfInfo info;
};

// The header at the front of `qvf` (a whole QVF file, or at least its header).
QvfHeaderRead ReadQvfInfo(std::span<const uint8_t> qvf);

struct QvfAppliedFile {
  QvfStatus status = QvfStatus::kOk;
  std::vector<uint8_t> newBytes;  // the rebuilt new file; empty on a failure
  QvfInfo info;  // the header, with the new file's name, time and attributes; as far as read
};

// Rebuilds the new file from the QVF file `qvf` and the whole old file:
// the header is read, the old file checked by size (41) and CRC-16 (42), the
// stream decoded to exactly the recorded new size and the result checked by
// its CRC-16 (22 for either). New bytes are handed back only when all passed.
QvfAppliedFile ApplyQvf(std::span<const uint8_t> qvf, std::span<const uint8_t> oldBytes);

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

// Reads exactly `newSize` bytes of the new file from `newFile` and writes the
// QVF file to `qvf`: the same bytes MakeQvf gives. A new file that ends early
// or one that gives more is kReadFailed. On a failure `qvf` holds an
// incomplete file, which the caller discards.
QvfStreamResult MakeQvfStream(const QvfOldFile& oldFile, QvfReader& newFile, uint64_t newSize,
                              const QvfFileNames& names, QvfRewritableWriter& qvf);

// Reads the header from `qvf`, which then stands at the first byte of the
// stream (or wherever reading stopped).
QvfStreamResult ReadQvfInfoStream(QvfReader& qvf);

// Reads the QVF file from `qvf`, checks the old file and writes the new file
// to `newFile`, as ApplyQvf. Bytes are written as they are decoded, before the
// CRC-16 of the whole is known: only kOk makes them the new file, and on any
// other status the caller discards what was written.
QvfStreamResult ApplyQvfStream(QvfReader& qvf, const QvfOldFile& oldFile, QvfWriter& newFile);

}  // namespace kivot
