// QVF bytes made by hand for tests of the reader: headers with any field,
// names and method, and token streams from a list of tokens. Written apart
// from the packer, so that a fault shared by the two sides still shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivot::testing {

struct QvfFields {
  std::string method = "-lz6-";  // five characters
  uint32_t packedSize = 0;
  uint32_t newSize = 0;
  uint32_t newTime = 0;  // date word high, time word low
  uint16_t newAttr = 0x20;
  std::string newName = "NEW.TXT";
  uint16_t newCrc = 0;
  uint16_t oldCrc = 0;
  uint32_t oldSize = 0;
  std::string oldName = "OLD.TXT";
};

inline void AppendU16(std::string& out, uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

inline void AppendU32(std::string& out, uint32_t value) {
  AppendU16(out, static_cast<uint16_t>(value));
  AppendU16(out, static_cast<uint16_t>(value >> 16));
}

// The 8-bit sum of the bytes at offsets 2 to HeaderLength + 1, as far as the
// header holds them.
inline uint8_t SumOfHeader(std::string_view header) {
  const size_t headerLength = static_cast<uint8_t>(header[0]);
  uint8_t sum = 0;
  for (size_t i = 2; i < headerLength + 2 && i < header.size(); ++i) {
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(header[i]));
  }
  return sum;
}

// Sets byte 1 to the sum that matches the header's own bytes.
inline void FixHeaderSum(std::string& header) {
  header[1] = static_cast<char>(SumOfHeader(header));
}

// A header laid out as the writer lays it out: HeaderLength 29 + n + m and a
// matching HeaderSum. Names of any length up to 255 are stored as given.
inline std::string QvfHeaderBytes(const QvfFields& fields) {
  std::string out(2, '\0');
  out += fields.method.substr(0, 5);
  out.resize(7, ' ');
  AppendU32(out, fields.packedSize);
  AppendU32(out, fields.newSize);
  AppendU32(out, fields.newTime);
  AppendU16(out, fields.newAttr);
  out += static_cast<char>(fields.newName.size());
  out += fields.newName;
  AppendU16(out, fields.newCrc);
  AppendU16(out, fields.oldCrc);
  AppendU32(out, fields.oldSize);
  out += static_cast<char>(fields.oldName.size());
  out += fields.oldName;
  out[0] = static_cast<char>(out.size() - 2);
  FixHeaderSum(out);
  return out;
}

struct Token {
  bool literal;
  uint8_t byte;
  uint32_t position;
  uint32_t length;
};

inline Token Lit(uint8_t byte) { return Token{true, byte, 0, 1}; }
inline Token Copy(uint32_t position, uint32_t length) { return Token{false, 0, position, length}; }

// Groups of a FlagByte and up to eight tokens; the last group is not filled up.
inline std::string TokenStreamBytes(const std::vector<Token>& tokens) {
  std::string out;
  size_t flagAt = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i % 8 == 0) {
      flagAt = out.size();
      out += '\0';
    }
    const Token& token = tokens[i];
    if (token.literal) {
      out[flagAt] = static_cast<char>(out[flagAt] | (1 << (i % 8)));
      out += static_cast<char>(token.byte);
      continue;
    }
    const uint32_t stored = token.length - 4;
    out += static_cast<char>(token.position & 0xFF);
    out += static_cast<char>((token.position >> 8) & 0xFF);
    out += static_cast<char>(((token.position >> 16) << 6) | (stored >> 8));
    out += static_cast<char>(stored & 0xFF);
  }
  return out;
}

// The bytes a token list stands for against an old file.
inline std::string ExpandTokens(const std::vector<Token>& tokens, std::string_view old) {
  std::string out;
  for (const Token& token : tokens) {
    if (token.literal) {
      out += static_cast<char>(token.byte);
    } else {
      out += old.substr(token.position, token.length);
    }
  }
  return out;
}

// CRC-16/ARC, bit by bit: independent of the program's table.
inline uint16_t Crc16Arc(std::string_view bytes) {
  uint16_t crc = 0;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) {
      crc =
          (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

// A whole QVF file: header, stream and EndByte, with PackedSize, NewSize and
// both CRCs and OldSize taken from the data unless the caller set them apart.
inline std::string QvfFileBytes(QvfFields fields, const std::vector<Token>& tokens,
                                std::string_view old) {
  const std::string stream = TokenStreamBytes(tokens);
  const std::string rebuilt = ExpandTokens(tokens, old);
  fields.packedSize = static_cast<uint32_t>(stream.size());
  fields.newSize = static_cast<uint32_t>(rebuilt.size());
  fields.newCrc = Crc16Arc(rebuilt);
  fields.oldCrc = Crc16Arc(old.substr(0, 262144));
  fields.oldSize = static_cast<uint32_t>(old.size());
  return QvfHeaderBytes(fields) + stream + std::string(1, '\0');
}

}  // namespace kivot::testing
