// The names both hosts must treat alike, from the command line to the QVF
// header and the disk: typed in UTF-8, taken in Shift-JIS (code page 932)
// where every character has a form there, else as typed; stored cut to
// eight bytes of base name and four of extension, never inside a character;
// made on disk in UTF-8 (a stored Shift-JIS name read as Shift-JIS).
#pragma once

#include <string>
#include <vector>

namespace kivot::testing {

struct NameCase {
  const char* what;
  std::string typed;   // UTF-8, as a user types the new file's name
  std::string taken;   // the program's bytes for it (ProgramName)
  std::string stored;  // the name the QVF header stores: upper-cased, cut
  std::string qvf;     // the QVF file C makes from it, as on disk
  std::string made;    // the new file X makes from the stored name, as on disk
};

inline const std::vector<NameCase>& NameCases() {
  static const std::vector<NameCase> cases = {
      {"ASCII", "letter.txt", "letter.txt", "LETTER.TXT", "letter.QVF", "LETTER.TXT"},
      {"katakana", "テスト.txt", "\x83\x65\x83\x58\x83\x67.txt", "\x83\x65\x83\x58\x83\x67.TXT",
       "テスト.QVF", "テスト.TXT"},
      {"kanji and hiragana, eight bytes whole", "新しい版.txt",
       "\x90\x56\x82\xB5\x82\xA2\x94\xC5.txt", "\x90\x56\x82\xB5\x82\xA2\x94\xC5.TXT",
       "新しい版.QVF", "新しい版.TXT"},
      {"half-width katakana", "ｶﾅ.dat", "\xB6\xC5.dat", "\xB6\xC5.DAT", "ｶﾅ.QVF", "ｶﾅ.DAT"},
      {"a kanji whose second byte is 5Ch", "表.txt", "\x95\x5C.txt", "\x95\x5C.TXT", "表.QVF",
       "表.TXT"},
      {"katakana with 5Ch, then letters", "ソフトa.txt", "\x83\x5C\x83\x74\x83\x67\x61.txt",
       "\x83\x5C\x83\x74\x83\x67\x41.TXT", "ソフトa.QVF", "ソフトA.TXT"},
      {"a letter without a Shift-JIS form", "café.txt", "café.txt", "CAFé.TXT", "café.QVF",
       "CAFé.TXT"},
      {"kanji beside such a letter", "新café.txt", "新café.txt", "新CAFé.TXT", "新café.QVF",
       "新CAFé.TXT"},
      {"Shift-JIS longer than eight bytes, cut before a character", "ｱあいうえ.txt",
       "\xB1\x82\xA0\x82\xA2\x82\xA4\x82\xA6.txt", "\xB1\x82\xA0\x82\xA2\x82\xA4.TXT",
       "ｱあいう.QVF", "ｱあいう.TXT"},
      {"UTF-8 longer than eight bytes, cut before a character", "aéééé.txt", "aéééé.txt",
       "Aééé.TXT", "aééé.QVF", "Aééé.TXT"},
      {"an extension cut before a character", "a.テキスト", "a.\x83\x65\x83\x4C\x83\x58\x83\x67",
       "A.\x83\x65", "a.QVF", "A.テ"},
  };
  return cases;
}

}  // namespace kivot::testing
