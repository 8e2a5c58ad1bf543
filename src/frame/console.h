// The console streams. Status texts, questions and error messages go to
// handle 2 through the StatusStream, written out at the end of every request,
// so they reach the screen when standard output is redirected. The help screen
// and the name of the file being made go to the StdOutStream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivot {

inline constexpr size_t kStreamBufferSize = 128;
inline constexpr uint16_t kConsoleWriteError = 101;

enum class StreamMode : uint8_t { kClosed, kInput, kOutput };

// A text stream with a 128-byte buffer of its own.
struct TextStream {
  uint16_t handle = 0xFFFF;
  StreamMode mode = StreamMode::kClosed;
  uint16_t bufferSize = kStreamBufferSize;
  uint16_t fill = 0;
  bool flushEveryRequest = false;
  uint8_t buffer[kStreamBufferSize] = {};
};

extern TextStream StatusStream;
extern TextStream StdOutStream;
extern TextStream StdInStream;

// Shared by the three streams: the first failing operation's code. While it is
// not 0 every write request is skipped. Cleared before each exit procedure.
extern uint16_t ConsoleError;

// True when the last byte that reached handle 2 was not a line feed: the line
// the cursor is on has had no line end since.
extern bool StatusLineOpen;

extern char SwitchChar;
extern char PathDelimiter;

// One write request: the text, optionally followed by CR LF.
void WriteRequest(TextStream& stream, std::string_view text, bool lineEnd);

void WriteStatus(std::string_view text);
// The text with CR LF, the two cut to 255 characters.
void WriteStatusLine(std::string_view text);
void WriteStdOut(std::string_view text, bool lineEnd = false);
// Bytes that reached handle 2 without the StatusStream (the progress line).
void NoteStatusBytes(const uint8_t* bytes, uint16_t count);

void AssignStatusStream(TextStream& stream);
uint16_t OpenStatusStream(TextStream& stream);
uint16_t FlushStatusStream(TextStream& stream);

void InitConsole();
void CloseConsoleAtExit();

}  // namespace kivot
