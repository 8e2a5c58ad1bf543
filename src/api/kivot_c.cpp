// The C interface over the steps that commands C and X take too: each call
// owns its PackerState or DecoderState and binds the codec's sources and
// sinks to the caller's readers and writers. Nothing is thrown past it: an
// allocation that fails is KIVOT_NO_MEMORY.
#include "kivot/kivot_c.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/crc16.h"
#include "base/messages.h"
#include "dos/dos_time.h"
#include "format/qvf_format.h"
#include "pack/pack_progress.h"
#include "steps/qvf_steps.h"
#include "unpack/header_parse.h"

namespace kivot {
namespace {

// A status is the number of the message the program shows.
constexpr bool Same(kivot_status status, Message message) {
  // The two enumerations are separate types, so both sides go through int before they are
  // compared.
  return static_cast<int>(status) == static_cast<int>(message);
}
// Status() turns a message number into a status by a bare cast, so a pair whose numbers drift
// apart would report the wrong failure. These checks stop the build instead.
static_assert(Same(KIVOT_UNPACK_FAILED, kMsgErrorUnpacking));
static_assert(Same(KIVOT_TOO_LARGE, kMsgErrorOpen));
static_assert(Same(KIVOT_READ_FAILED, kMsgErrorReading));
static_assert(Same(KIVOT_BAD_ARGUMENT, kMsgBadCommandLine));
static_assert(Same(KIVOT_NO_MEMORY, kMsgNotEnoughMemory));
static_assert(Same(KIVOT_CANCELLED, kMsgAborted));
static_assert(Same(KIVOT_OTHER_METHOD, kMsgNewType));
static_assert(Same(KIVOT_WRITE_FAILED, kMsgDiskFull));
static_assert(Same(KIVOT_NOT_QVF_FILE, kMsgNotQvfFile));
static_assert(Same(KIVOT_BAD_OLD_SIZE, kMsgBadOldSize));
static_assert(Same(KIVOT_BAD_OLD_CRC, kMsgBadOldCrc));
static_assert(KIVOT_DICTIONARY_SIZE == kCopyPositionLimit);
static_assert(KIVOT_MAX_NAME == kMaxGivenNameSize);

// Names are cut as on a POSIX host, whose switch character is '-'.
constexpr char kApiPathDelimiter = '/';

// The progress is told at least once per this many bytes applied.
constexpr uint64_t kApplyProgressStep = 32768;

// Takes 0 as well: kivot_read_info_stream passes its message through here even on success, which
// relies on KIVOT_OK being 0.
kivot_status Status(uint8_t message) { return static_cast<kivot_status>(message); }

// The codec's source over the caller's reader.
class ReaderSource final : public ByteSource {
 public:
  explicit ReaderSource(kivot_reader& reader) : reader_(reader) {}
  bool Read(uint8_t* into, uint16_t count, uint16_t& done) override {
    size_t got = 0;
    // A reader that claims more than it was asked for counts as failed. The check has to come
    // before the cast below: a claim of 65537 would otherwise shrink to 1, while a `got` within
    // `count` fits 16 bits.
    const bool ok = reader_.read(reader_.context, into, count, &got) == 0 && got <= count;
    done = ok ? static_cast<uint16_t>(got) : 0;
    return ok;
  }

 private:
  // Held by reference, so the caller's reader must outlive the source.
  kivot_reader& reader_;
};

// The codec's sink over the caller's writer, telling the progress (when
// there is one) of the bytes written; a progress that asks to stop fails the
// write, and is remembered.
class WriterSink final : public ByteSink {
 public:
  WriterSink(kivot_writer& writer, const kivot_apply_options* options, uint64_t total)
      : writer_(writer), total_(total) {
    // Without a callback progress_ stays null, and Write then passes the bytes on and does nothing
    // more.
    if (options != nullptr && options->progress != nullptr) {
      progress_ = options->progress;
      context_ = options->progress_context;
    }
  }
  bool Write(const uint8_t* from, uint16_t count) override {
    // The bytes go out before the progress is told, so a caller who cancels has already received
    // the piece that was just counted.
    if (writer_.write(writer_.context, from, count) != 0) return false;
    written_ += count;
    // Silent until a full step has gathered since the last call, except at the very end. With a
    // total of 50000 and writes of 20000, 20000 and 10000, the first is silent, the second is told
    // at 40000, and the third is told at 50000 though only 10000 bytes are new.
    if (progress_ == nullptr || (written_ - told_ < kApplyProgressStep && written_ != total_)) {
      return true;
    }
    told_ = written_;
    // The two zeros stand where CallbackProgress puts the literal and copy counts, which are not
    // tracked here.
    const kivot_progress progress{written_, total_, 0, 0, written_ == total_};
    cancelled_ = progress_(context_, &progress) != 0;
    return !cancelled_;
  }
  bool Cancelled() const { return cancelled_; }

 private:
  kivot_writer& writer_;
  uint64_t total_;
  kivot_progress_fn progress_ = nullptr;
  void* context_ = nullptr;
  uint64_t written_ = 0;
  uint64_t told_ = 0;
  bool cancelled_ = false;
};

// The caller's progress as the packer's.
class CallbackProgress final : public PackProgress {
 public:
  CallbackProgress(const kivot_make_options& options, uint64_t total)
      : callback_(options.progress), context_(options.progress_context), total_(total) {}
  bool Told(const PackCounts& counts) override {
    const kivot_progress progress{counts.done, total_, counts.literals, counts.copies,
                                  counts.last ? 1 : 0};
    // The sense is turned round: the callback returns 0 to go on, the packer is told true. The
    // callback is called unchecked, so MakeStream hands this object over only when there is one.
    return callback_(context_, &progress) == 0;
  }

 private:
  kivot_progress_fn callback_;
  void* context_;
  uint64_t total_;
};

// Bytes in memory as a reader.
struct SpanReader {
  const uint8_t* data;
  size_t size;
  // Never passes `size`, which keeps the subtraction in Read from wrapping.
  size_t at = 0;

  static int Read(void* context, uint8_t* into, size_t count, size_t* done) {
    auto& self = *static_cast<SpanReader*>(context);
    *done = std::min(count, self.size - self.at);
    // An empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (*done != 0) std::memcpy(into, self.data + self.at, *done);
    self.at += *done;
    // The end of the data is no error: it shows as success with zero bytes done.
    return 0;
  }
  // The reader carries the address of this object, so the SpanReader must stay in place for as
  // long as the reader is used.
  kivot_reader AsReader() { return {this, &SpanReader::Read}; }
};

// A growing buffer of malloc'd bytes as a writer: kivot_buffer_free frees it.
struct BufferWriter {
  uint8_t* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
  bool outOfMemory = false;

  // Frees whatever was not handed over, so a run that fails half-way leaks nothing. After Give the
  // pointer is null and this does nothing.
  ~BufferWriter() { std::free(data); }
  bool Reserve(size_t wanted) {
    if (wanted <= capacity) return true;
    // Growing by half keeps the number of reallocations low over many small writes. From empty, a
    // wish for 100 bytes gives 4096; a wish for 4097 then gives 4096 + 2048 + 4096 = 10240.
    const size_t grown = std::max(wanted, capacity + capacity / 2 + 4096);
    auto* const moved = static_cast<uint8_t*>(std::realloc(data, grown));
    // A failed realloc leaves the old block valid and still owned by `data`, which is why the
    // result went into `moved` first. The assignment sets the flag and the negation returns false.
    if (moved == nullptr) return !(outOfMemory = true);
    data = moved;
    capacity = grown;
    return true;
  }
  static int Write(void* context, const uint8_t* from, size_t count) {
    auto& self = *static_cast<BufferWriter*>(context);
    // The first test keeps size + count from wrapping to a small number that Reserve would accept.
    if (count > SIZE_MAX - self.size || !self.Reserve(self.size + count)) return 1;
    if (count != 0) std::memcpy(self.data + self.size, from, count);
    self.size += count;
    return 0;
  }
  static int WriteAt(void* context, uint64_t offset, const uint8_t* from, size_t count) {
    auto& self = *static_cast<BufferWriter*>(context);
    // Overwrites bytes already written and never grows the buffer. The offset is tested first so
    // that the subtraction cannot wrap: with 100 bytes held, 10 at offset 90 are accepted and 11
    // are refused.
    if (offset > self.size || count > self.size - offset) return 1;
    if (count != 0) std::memcpy(self.data + offset, from, count);
    return 0;
  }
  kivot_writer AsWriter() { return {this, &BufferWriter::Write, &BufferWriter::WriteAt}; }
  // Hands the bytes over to `buffer`.
  void Give(kivot_buffer& buffer) {
    buffer.data = data;
    buffer.size = size;
    // Ownership has moved to the caller's buffer; without this the destructor would free the same
    // bytes.
    data = nullptr;
    size = capacity = 0;
  }
};

void CopyName(std::string_view name, char (&into)[KIVOT_MAX_NAME + 1]) {
  // A longer name is cut without notice. The array has one place more than KIVOT_MAX_NAME, so the
  // closing zero fits even then.
  const size_t size = std::min<size_t>(name.size(), KIVOT_MAX_NAME);
  std::memcpy(into, name.data(), size);
  into[size] = '\0';
}

void FillInfo(const HeaderInfo& header, size_t headerSize, kivot_info* info) {
  // Callers may pass no info, so the steps call this without checking.
  if (info == nullptr) return;
  *info = kivot_info{};
  CopyName(header.StoredNewName, info->new_name);
  info->new_time = header.NewTime;
  info->new_attributes = header.NewAttr;
  info->new_size = static_cast<uint32_t>(header.NewSize);
  info->new_crc = header.NewCrc;
  CopyName(PlainStoredName(header.StoredOldName, kApiPathDelimiter), info->old_name);
  info->old_size = static_cast<uint32_t>(header.OldSize);
  info->old_crc = header.OldCrc;
  info->packed_size = header.PackedSize;
  info->header_size = static_cast<uint32_t>(headerSize);
}

// The options a caller gave, read no further than their struct_size says.
template <typename Options>
Options Given(const Options* given, void (*init)(Options*)) {
  Options options;
  // The defaults come first, so that fields beyond the caller's struct_size keep them. If a
  // caller's struct is 8 bytes shorter than this one, those last 8 bytes stay as init set them; a
  // null `given` leaves every field at its default.
  init(&options);
  if (given != nullptr) {
    std::memcpy(&options, given, std::min(sizeof options, given->struct_size));
    // The copy may have brought in the caller's smaller size, so the size of the full struct is
    // put back.
    options.struct_size = sizeof options;
  }
  return options;
}

// A string_view must not be built from a null pointer, so a name that was not given becomes an
// empty one.
std::string_view NameOf(const char* name) { return name == nullptr ? std::string_view{} : name; }

// Any allocation the steps make may fail: that is a status of its own.
template <typename Call>
kivot_status NoThrow(Call&& call) {
  // Whatever may allocate has to run inside `call`; an allocation made before NoThrow is entered
  // would not be turned into a status.
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return KIVOT_NO_MEMORY;
  }
}

kivot_status MakeStream(const kivot_old_file& oldFile, kivot_reader& newFile, uint64_t newSize,
                        const kivot_make_options& options, kivot_writer& qvf, kivot_info* info) {
  const std::string_view newName = NameOf(options.new_name);
  const std::string_view oldName = NameOf(options.old_name);
  if (newName.size() > kMaxGivenNameSize || oldName.size() > kMaxGivenNameSize) {
    return KIVOT_BAD_ARGUMENT;
  }
  OldFileRecord old;
  // Both sizes are judged before anything is written, so a refusal here leaves the caller's writer
  // untouched. CheckNewSize must also come before the cast of newSize to 32 signed bits below.
  uint8_t message = RecordOldFile(oldFile.start, oldFile.start_size, oldFile.size, old);
  if (message == 0) message = CheckNewSize(newSize);
  if (message != 0) return Status(message);

  HeaderInfo header;
  header.OldSize = old.size;
  header.OldCrc = old.crc;
  header.NewSize = static_cast<int32_t>(newSize);
  header.NewTime = options.new_time;
  header.NewAttr = options.new_attributes;
  // Written now, and again over itself once the stream's length and the new
  // file's CRC-16 are known: the names fix its length.
  uint8_t block[kMaxHeaderBytes] = {};
  // The CRC-16 is passed as 0 and PackedSize is not yet set; both get their real values in the
  // second call.
  const size_t headerSize = LayOutHeader(header, newName, oldName, kApiPathDelimiter, 0, block);
  if (qvf.write(qvf.context, block, headerSize) != 0) return KIVOT_WRITE_FAILED;

  auto packer = std::make_unique<PackerState>();
  ReaderSource in(newFile);
  kivot_writer& out = qvf;
  // Tells no progress, unlike WriterSink: while packing, the progress comes from the packer itself
  // through `packing.progress`.
  class Sink final : public ByteSink {
   public:
    explicit Sink(kivot_writer& writer) : writer_(writer) {}
    bool Write(const uint8_t* from, uint16_t count) override {
      return writer_.write(writer_.context, from, count) == 0;
    }

   private:
    kivot_writer& writer_;
  } sink(out);
  CallbackProgress progress(options, newSize);
  PackOptions packing;
  packing.smallest = options.smallest != 0;
  packing.progress = options.progress != nullptr ? &progress : nullptr;
  const PackedStream packed =
      PackNewStream(*packer, oldFile.start, old, in, static_cast<uint32_t>(newSize), sink, packing);
  if (packed.message != 0) return Status(packed.message);
  if (qvf.write(qvf.context, &kEndByte, 1) != 0) return KIVOT_WRITE_FAILED;
  header.PackedSize = packed.packedSize;
  // Must be given the same names as the first call. A header of another length would run into the
  // packed stream or leave old bytes before it.
  LayOutHeader(header, newName, oldName, kApiPathDelimiter, packed.newCrc, block);
  // Until this succeeds the output holds the provisional header, so after any other status a
  // stream caller should discard what was written.
  if (qvf.write_at(qvf.context, 0, block, headerSize) != 0) return KIVOT_WRITE_FAILED;
  HeaderInfo written;
  // Read back from the finished block, so that `info` shows the names as stored, not as the caller
  // gave them.
  ParseQvfHeader(block, kApiPathDelimiter, written);
  FillInfo(written, headerSize, info);
  return KIVOT_OK;
}

kivot_status ApplyStream(kivot_reader& qvf, const kivot_old_file& oldFile,
                         const kivot_apply_options* options, kivot_writer& newFile,
                         kivot_info* info) {
  HeaderInfo header;
  size_t headerSize = 0;
  ReaderSource in(qvf);
  uint8_t message = ReadHeader(in, kApiPathDelimiter, header, headerSize);
  if (message != 0) return Status(message);
  // Filled before the old file is checked, so the caller still learns which old file the header
  // asks for when the one given does not match.
  FillInfo(header, headerSize, info);
  OldFileRecord old;
  message = RecordOldFile(oldFile.start, oldFile.start_size, oldFile.size, old);
  if (message == 0) message = CheckOldFile(header, old);
  if (message != 0) return Status(message);

  auto decoder = std::make_unique<DecoderState>();
  WriterSink out(newFile, options, static_cast<uint64_t>(header.NewSize));
  const RebuiltStream rebuilt = RebuildNewStream(*decoder, header, oldFile.start, old, in, out);
  // Asked first, because a progress that stops the run makes the sink's write fail, which would
  // otherwise pass for a failed unpacking. A stop asked for at the last byte also counts as
  // cancelled, though the whole file has been written.
  if (out.Cancelled()) return KIVOT_CANCELLED;
  // The proof comes after the bytes have gone to the writer. A stream caller must not keep the new
  // file unless the status is KIVOT_OK.
  return rebuilt.Proven(header) ? KIVOT_OK : KIVOT_UNPACK_FAILED;
}

}  // namespace
}  // namespace kivot

using namespace kivot;

extern "C" {

// The texts are literals, not to be freed. KIVOT_OK and an unknown number both give an empty text,
// so the text cannot tell them apart.
const char* kivot_status_text(int status) {
  switch (status) {
    case KIVOT_OK:
      return "";
    case KIVOT_UNPACK_FAILED:
      return "error in unpacking";
    case KIVOT_TOO_LARGE:
      return "error in open";
    case KIVOT_READ_FAILED:
      return "error in reading";
    case KIVOT_BAD_ARGUMENT:
      return "Bad Command Line";
    case KIVOT_NO_MEMORY:
      return "Not enough memory";
    case KIVOT_CANCELLED:
      return "Aborted";
    case KIVOT_OTHER_METHOD:
      return "This qvffile is new type..New Kivot is in the Kivot forum of NetLink (Japan)";
    case KIVOT_WRITE_FAILED:
      return "Perhaps...disk is full";
    case KIVOT_NOT_QVF_FILE:
      return "is not QVF file ?";
    case KIVOT_BAD_OLD_SIZE:
      return "Bad Old File Size";
    case KIVOT_BAD_OLD_CRC:
      return "Bad Old File CRC";
    default:
      return "";
  }
}

const char* kivot_version(void) { return KIVOT_VERSION_STRING; }

void kivot_buffer_free(kivot_buffer* buffer) {
  if (buffer == nullptr) return;
  std::free(buffer->data);
  // Cleared so that freeing the same buffer twice does no harm.
  buffer->data = nullptr;
  buffer->size = 0;
}

void kivot_make_options_init(kivot_make_options* options) {
  if (options == nullptr) return;
  *options = kivot_make_options{};
  options->struct_size = sizeof *options;
  // The default is the current time, and it goes into the header: two runs over the same files can
  // differ unless the caller sets new_time.
  options->new_time = PackDosTime(std::time(nullptr));
  options->new_attributes = 0x20;
}

void kivot_apply_options_init(kivot_apply_options* options) {
  if (options == nullptr) return;
  *options = kivot_apply_options{};
  options->struct_size = sizeof *options;
}

kivot_status kivot_make_stream(const kivot_old_file* old_file, kivot_reader* new_file,
                               uint64_t new_size, const kivot_make_options* options,
                               kivot_writer* qvf, kivot_info* info) {
  // A null start is accepted for an old file with no bytes in memory. write_at is required because
  // the header is written a second time.
  if (old_file == nullptr || (old_file->start == nullptr && old_file->start_size != 0) ||
      new_file == nullptr || new_file->read == nullptr || qvf == nullptr || qvf->write == nullptr ||
      qvf->write_at == nullptr) {
    return KIVOT_BAD_ARGUMENT;
  }
  return NoThrow([&] {
    const kivot_make_options given = Given(options, kivot_make_options_init);
    return MakeStream(*old_file, *new_file, new_size, given, *qvf, info);
  });
}

kivot_status kivot_make(const uint8_t* old_data, size_t old_size, const uint8_t* new_data,
                        size_t new_size, const kivot_make_options* options, kivot_buffer* qvf,
                        kivot_info* info) {
  if (qvf == nullptr || (old_data == nullptr && old_size != 0) ||
      (new_data == nullptr && new_size != 0)) {
    return KIVOT_BAD_ARGUMENT;
  }
  *qvf = kivot_buffer{};
  // From here `qvf` is empty unless the status is KIVOT_OK. Bytes it held before the call are
  // forgotten, not freed, so a buffer used again must be freed first.
  return NoThrow([&] {
    // The whole old file is in memory, so the bytes at hand and the file's size are the same
    // number.
    const kivot_old_file oldFile{old_data, old_size, old_size};
    SpanReader reader{new_data, new_size};
    kivot_reader newFile = reader.AsReader();
    BufferWriter buffer;
    kivot_writer writer = buffer.AsWriter();
    const kivot_status status =
        kivot_make_stream(&oldFile, &newFile, new_size, options, &writer, info);
    // Asked before the status: the steps see a buffer that could not grow as a failed write and
    // would report KIVOT_WRITE_FAILED.
    if (buffer.outOfMemory) return KIVOT_NO_MEMORY;
    if (status == KIVOT_OK) buffer.Give(*qvf);
    return status;
  });
}

kivot_status kivot_read_info_stream(kivot_reader* qvf, kivot_info* info) {
  // Here `info` is required, being the call's one result.
  if (qvf == nullptr || qvf->read == nullptr || info == nullptr) return KIVOT_BAD_ARGUMENT;
  return NoThrow([&] {
    HeaderInfo header;
    size_t headerSize = 0;
    ReaderSource in(*qvf);
    const uint8_t message = ReadHeader(in, kApiPathDelimiter, header, headerSize);
    // On failure the caller's info is left as it was.
    if (message == 0) FillInfo(header, headerSize, info);
    return Status(message);
  });
}

kivot_status kivot_read_info(const uint8_t* qvf_data, size_t qvf_size, kivot_info* info) {
  if (qvf_data == nullptr && qvf_size != 0) return KIVOT_BAD_ARGUMENT;
  SpanReader reader{qvf_data, qvf_size};
  kivot_reader qvf = reader.AsReader();
  // Needs no NoThrow of its own: nothing above allocates, and a null `info` is refused by the
  // call.
  return kivot_read_info_stream(&qvf, info);
}

kivot_status kivot_apply_stream(kivot_reader* qvf, const kivot_old_file* old_file,
                                const kivot_apply_options* options, kivot_writer* new_file,
                                kivot_info* info) {
  // write_at is not asked for, since the new file is written straight through from start to end.
  if (qvf == nullptr || qvf->read == nullptr || old_file == nullptr ||
      (old_file->start == nullptr && old_file->start_size != 0) || new_file == nullptr ||
      new_file->write == nullptr) {
    return KIVOT_BAD_ARGUMENT;
  }
  return NoThrow([&] {
    const kivot_apply_options given = Given(options, kivot_apply_options_init);
    return ApplyStream(*qvf, *old_file, &given, *new_file, info);
  });
}

kivot_status kivot_apply(const uint8_t* qvf_data, size_t qvf_size, const uint8_t* old_data,
                         size_t old_size, const kivot_apply_options* options,
                         kivot_buffer* new_file, kivot_info* info) {
  if (new_file == nullptr || (qvf_data == nullptr && qvf_size != 0) ||
      (old_data == nullptr && old_size != 0)) {
    return KIVOT_BAD_ARGUMENT;
  }
  *new_file = kivot_buffer{};
  return NoThrow([&] {
    SpanReader reader{qvf_data, qvf_size};
    kivot_reader qvf = reader.AsReader();
    const kivot_old_file oldFile{old_data, old_size, old_size};
    BufferWriter buffer;
    kivot_writer writer = buffer.AsWriter();
    const kivot_status status = kivot_apply_stream(&qvf, &oldFile, options, &writer, info);
    if (buffer.outOfMemory) return KIVOT_NO_MEMORY;
    // Handed over only after the proof in ApplyStream; on failure the partly rebuilt bytes are
    // freed with `buffer`.
    if (status == KIVOT_OK) buffer.Give(*new_file);
    return status;
  });
}

uint16_t kivot_crc16(const uint8_t* data, size_t size, uint16_t crc) {
  // A file can be taken in pieces by passing each result as the next call's crc. Null data returns
  // the crc unchanged, whatever the size.
  return data == nullptr ? crc : Crc16(crc, data, size);
}

uint32_t kivot_dos_time(time_t seconds) { return PackDosTime(seconds); }

time_t kivot_time_from_dos(uint32_t dos_time) { return UnpackDosTime(dos_time); }

}  // extern "C"
