/*
 * Feeds an open file to ReadHeader through a small ByteSource adapter; ReadQvfHeader turns a
 * nonzero result into the end of the program.
 */
#include "commands/header_reader.h"

#include "base/messages.h"
#include "commands/file_names.h"
#include "files/exit_chain.h"
#include "frame/console.h"
#include "steps/qvf_steps.h"

namespace kivot {
namespace {

// A file's bytes through ReadDosFile, which ends the program on a read error.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(DosFile& file) : file_(file) {}
  // True even at the end of the file: a short read shows only in `done`, and a read error does not
  // come back here.
  bool Read(uint8_t* into, uint16_t count, uint16_t& done) override {
    done = ReadDosFile(file_, into, count);
    return true;
  }

 private:
  DosFile& file_;
};

}  // namespace

uint8_t ReadFileHeader(DosFile& file, HeaderInfo& header) {
  FileSource source(file);
  size_t headerSize = 0;
  return ReadHeader(source, PathDelimiter, header, headerSize);
}

void ReadQvfHeader(HeaderInfo& header) {
  const uint8_t message = ReadFileHeader(QvfFile, header);
  if (message == kMsgNewType) FatalError(kMsgNewType, "");
  if (message != 0) FatalError(message, QvfFName);
}

}  // namespace kivot
