#include "frame/console.h"

#include "base/text.h"
#include "dos/host.h"
#include "files/exit_chain.h"

namespace kivot {

TextStream StatusStream;
TextStream StdOutStream;
TextStream StdInStream;
uint16_t ConsoleError = 0;
bool StatusLineOpen = false;
char SwitchChar = '-';
char PathDelimiter = '/';

namespace {

// Hands the buffer to DOS: 0 when every byte was taken, 101 otherwise. The
// buffer is emptied either way; bytes DOS did not take are dropped.
uint16_t WriteOut(TextStream& stream) {
  uint16_t done = 0;
  const uint16_t handle = stream.handle == 0xFFFF ? 2 : stream.handle;
  const uint16_t error = Dos().Write(handle, stream.buffer, stream.fill, done);
  if (handle == 2 && error == kDosOk) NoteStatusBytes(stream.buffer, done);
  const uint16_t code = (error == kDosOk && done == stream.fill) ? 0 : kConsoleWriteError;
  stream.fill = 0;
  return code;
}

void Store(uint16_t code) {
  if (code != 0 && ConsoleError == 0) ConsoleError = code;
}

void PutByte(TextStream& stream, uint8_t byte) {
  stream.buffer[stream.fill++] = byte;
  if (stream.fill == stream.bufferSize) Store(WriteOut(stream));
}

void OpenOutput(TextStream& stream, uint16_t handle) {
  stream = TextStream{};
  stream.handle = handle;
  stream.mode = StreamMode::kOutput;
  stream.flushEveryRequest = Dos().IsDevice(handle);
}

void CloseStream(TextStream& stream) {
  if (stream.mode == StreamMode::kOutput) Store(WriteOut(stream));
  stream.mode = StreamMode::kClosed;
}

}  // namespace

void WriteRequest(TextStream& stream, std::string_view text, bool lineEnd) {
  if (ConsoleError != 0 || stream.mode != StreamMode::kOutput) return;
  for (char c : text) PutByte(stream, static_cast<uint8_t>(c));
  if (lineEnd) {
    PutByte(stream, '\r');
    PutByte(stream, '\n');
  }
  if (stream.flushEveryRequest) Store(WriteOut(stream));
}

void WriteStatus(std::string_view text) { WriteRequest(StatusStream, text, false); }

void WriteStatusLine(std::string_view text) { WriteStatus(Cut(std::string(text) + "\r\n")); }

void WriteStdOut(std::string_view text, bool lineEnd) { WriteRequest(StdOutStream, text, lineEnd); }

void NoteStatusBytes(const uint8_t* bytes, uint16_t count) {
  if (count != 0) StatusLineOpen = bytes[count - 1] != '\n';
}

void AssignStatusStream(TextStream& stream) {
  stream = TextStream{};
  stream.handle = 0xFFFF;  // never used: the StatusStream always writes to handle 2
}

uint16_t OpenStatusStream(TextStream& stream) {
  if (stream.mode == StreamMode::kInput) {
    stream.mode = StreamMode::kClosed;
    return 5;
  }
  stream.mode = StreamMode::kOutput;
  stream.flushEveryRequest = true;
  return 0;
}

uint16_t FlushStatusStream(TextStream& stream) { return WriteOut(stream); }

void InitConsole() {
  ConsoleError = 0;
  StatusLineOpen = false;
  InstallExitProc(CloseConsoleAtExit);
  AssignStatusStream(StatusStream);
  StatusStream.fill = 0;
  OpenStatusStream(StatusStream);
  OpenOutput(StdOutStream, 1);
  StdInStream = TextStream{};
  StdInStream.handle = 0;
  StdInStream.mode = StreamMode::kInput;
  SwitchChar = Dos().SwitchChar();
  PathDelimiter = SwitchChar == '/' ? '\\' : '/';
}

// The console's error state is cleared first, so that the final message is
// tried even after a failed write.
void CloseConsoleAtExit() {
  ConsoleError = 0;
  if (!FinalMessage.empty()) WriteRequest(StatusStream, Cut(FinalMessage + '\a'), true);
  // On DOS's one screen the line end that C writes to standard output last
  // takes the cursor off its ratio line, left open by a single CR. A log, or
  // a terminal that standard output is not, gets that line ended here; a
  // break still ends without a word.
  if (StatusLineOpen && ExitCode != kBreakExitCode && !Dos().SameTerminal(1, 2)) {
    WriteRequest(StatusStream, "", true);
  }
  CloseStream(StatusStream);
  CloseStream(StdOutStream);
  StdInStream.mode = StreamMode::kClosed;
}

}  // namespace kivot
