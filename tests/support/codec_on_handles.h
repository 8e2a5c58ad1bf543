// The codec bound to DOS handles as the commands bind it: the new file read
// and the stream written through the host, one call a transfer, and the
// progress line on handle 2. Tests follow those calls in the fault host's log.
#pragma once

#include <memory>

#include "dos/host.h"
#include "files/dos_file.h"
#include "frame/progress.h"
#include "pack/packer.h"
#include "unpack/decoder.h"

namespace kivot::testing {

// True when packed; `crc` is the new file's CRC-16, fed from `crc`'s value.
// `state`, when given, is the packer's state, for a look at it afterwards.
inline bool PackHandles(DosHandle in, DosHandle out, const uint8_t* old, uint32_t oldSize,
                        uint32_t newSize, uint16_t& crc, MatchFinder* finder = nullptr,
                        PackerState* state = nullptr) {
  std::unique_ptr<PackerState> own = state != nullptr ? nullptr : std::make_unique<PackerState>();
  PackerState* packer = state != nullptr ? state : own.get();
  HandleSource source(in);
  HandleSink sink(out);
  ProgressLine progress;
  packer->RunningCrc = crc;
  const PackResult result = PackFile(*packer, old, oldSize, source, newSize, sink,
                                     {.finder = finder, .progress = &progress});
  if (result.status != PackStatus::kPacked) progress.Flush();
  crc = result.newCrc;
  return result.status == PackStatus::kPacked;
}

// True when decoded; `crc` is fed from its value with every block written.
inline bool DecodeHandles(DosHandle qvf, DosHandle out, const uint8_t* old, uint32_t oldFill,
                          uint32_t packedSize, uint32_t newSize, uint16_t& crc) {
  auto decoder = std::make_unique<DecoderState>();
  HandleSource source(qvf);
  HandleSink sink(out);
  decoder->RunningCrc = crc;
  const DecodeResult result =
      DecodeTokens(*decoder, old, oldFill, source, packedSize, sink, newSize);
  crc = result.newCrc;
  return result.status == DecodeStatus::kDecoded;
}

}  // namespace kivot::testing
