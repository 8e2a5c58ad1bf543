#include "base/messages.h"

#include "base/text.h"

namespace kivot {
namespace {

// The texts one after another, each ended by a NUL; the NUL that ends the
// literal is the empty text that marks the end of the block. The numbers are
// exit codes too, so no entry moves, including those no command shows.
constexpr char kMessageBlock[] =
    /*  0 */
    "   ------------------------- Kivot Ver1.00 89/7/1 -------------------------\0"
    /*  1 */
    "   File Archive Program                (C) Kivot Team  NetLink ID: KVT00001\0"
    /*  2 */
    "   ------------------------------------------------------------------------\0"
    /*  3 */
    "[ USAGE ]   Kivot  <COMMAND>  QvfFName  OldFName  NewFName\0"
    /*  4 */
    "[COMMAND]   H) elp      X] Extract file      C) reate file\0"
    /*  5 */
    "===============================================================================\0"
    /*  6 */
    "                         <<Kivot may be passed on freely, free of charge>>\0"
    /*  7 */
    "PSP:\0"
    /*  8 */
    "DATA:\0"
    /*  9 */
    "STACK:\0"
    /* 10 */
    "OVER:\0"
    /* 11 */
    "HEAP:\0"
    /* 12 */
    "\r\nKivot Ver1.00 (C) 2026 The Kivot Team\r\n\0"
    /* 13 */
    "Extracting...\0"
    /* 14 */
    "UnPacking....\0"
    /* 15 */
    "Packing......   \0"
    /* 16 */
    "Done.   \0"
    /* 17 */
    " Over write ?\0"
    /* 18 */
    "Bad QvfFName\0"
    /* 19 */
    "Bad command\0"
    /* 20 */
    "Bad file name\0"
    /* 21 */
    "dose not exist\0"
    /* 22 */
    "error in unpacking\0"
    /* 23 */
    "bad name\0"
    /* 24 */
    "error in open\0"
    /* 25 */
    "error in create\0"
    /* 26 */
    "error in close\0"
    /* 27 */
    "error in delete\0"
    /* 28 */
    "error in rename\0"
    /* 29 */
    "error in seeking\0"
    /* 30 */
    "error in writing\0"
    /* 31 */
    "error in reading\0"
    /* 32 */
    "Bad Command Line\0"
    /* 33 */
    " bytes DOS memory...Not enough!\0"
    /* 34 */
    "Aborted\0"
    /* 35 */
    "MS-DOS must be ver2.11 or above\0"
    /* 36 */
    "This qvffile is new type..New Kivot is in the Kivot forum of NetLink (Japan)\0"
    /* 37 */
    "Perhaps...disk is full\0"
    /* 38 */
    "file not found\0"
    /* 39 */
    "files too much opened\0"
    /* 40 */
    " is not QVF file ?\0"
    /* 41 */
    " Bad Old File Size\0"
    /* 42 */ " Bad Old File CRC\0";

static_assert(sizeof(kMessageBlock) > 1 && kMessageBlock[sizeof(kMessageBlock) - 1] == '\0');

}  // namespace

std::string_view MessageTable() { return std::string_view(kMessageBlock, sizeof(kMessageBlock)); }

std::string GetMessage(uint8_t number) {
  const std::string_view block = MessageTable();
  // Pass over `number` texts, each with its NUL, stepping by characters; a
  // lead byte never takes the NUL after it along.
  size_t at = 0;
  for (unsigned k = number; block[at] != '\0' && k != 0; --k) {
    while (block[at] != '\0') at += SjisCharLength(block, at);
    ++at;
  }
  size_t end = at;
  while (block[end] != '\0') end += SjisCharLength(block, end);
  return Cut(block.substr(at, end - at));
}

}  // namespace kivot
