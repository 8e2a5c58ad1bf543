// The packer: reads the new file once through a 32 KB window, takes its
// CRC-16, asks the match finder for every token, groups the tokens behind
// FlagBytes and writes them through a 4 KB buffer, with a progress line on
// handle 2 that follows the token counts.
#pragma once

#include <cstdint>

#include "dos/host.h"
#include "format/qvf_format.h"
#include "pack/find_match.h"

namespace kivot {

inline constexpr uint16_t kInputWindowSize = 32768;
inline constexpr uint16_t kOutBufferSize = 4096;
inline constexpr size_t kProgressLineSize = 14;

struct PackerState {
  DosHandle InHandle = 0;
  DosHandle OutHandle = 0;
  uint32_t OldSize = 0;
  uint32_t InRemaining = 0;  // new-file bytes not yet read
  uint32_t SearchSize = 0;   // old-file bytes searched: OldSize, at most the image
  uint16_t FullBlocks = 0;
  uint16_t LastBlockLength = 0;
  uint16_t MaxMatch = 0;  // min(16387, SearchSize, WindowAvail)
  uint8_t InputWindow[kInputWindowSize] = {};
  uint16_t Cursor = 0;  // index of the next byte to encode
  uint16_t WindowAvail = 0;
  bool InputEnded = false;
  // The new file ended before the size it was packed for: it shrank while it
  // was read.
  bool InputShort = false;
  TokenGroup Group;
  uint8_t OutBuffer[kOutBufferSize] = {};
  uint16_t OutCount = 0;
  Match Best{1, 0};
  uint16_t LiteralCount = 0;  // packed decimal, four digits
  uint16_t CopyCount = 0;
  uint8_t ProgressLine[kProgressLineSize] = {};
  MatchFinder* Finder = nullptr;
};

extern PackerState Packer;

// Packed-decimal increment: 9999 + 1 gives 0000.
uint16_t IncrementPackedDecimal(uint16_t value);

void StartPacking();
void EmitToken(uint16_t length);
void FlushGroup();
void AdvanceInput(uint16_t length);
void ShowProgress(uint16_t length);
uint16_t FindMatch();

// Encodes newSize bytes of the new file into the work file. False when a read
// or a write failed on the way, or the new file gave fewer bytes than newSize
// (then Packer.InputShort is set); nothing more is written after the failure.
// RunningCrc takes in every byte of the new file read.
bool PackFile(DosHandle inHandle, DosHandle outHandle, uint32_t oldSize, uint32_t newSize);
bool PackFile(DosHandle inHandle, DosHandle outHandle, uint32_t oldSize, uint32_t newSize,
              MatchFinder& finder);

// The finder the shipped packer uses: the indexed one, unless another was set.
MatchFinder& DefaultMatchFinder();
// Puts another finder in its place (the reference build uses the scan);
// nullptr restores the indexed one.
void SetDefaultMatchFinder(MatchFinder* finder);

// ShowProgress writes the line at most every 1/20 s (and always for the first
// and the last token of a run); on, it writes it after every token, as tests
// that follow the counts line by line need.
void SetProgressEveryToken(bool on);

}  // namespace kivot
