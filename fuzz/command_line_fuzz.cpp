// The command line: the input, cut at NUL bytes, is the parameter list. The
// parser and the path splitting must keep every name within its capacity,
// never end otherwise than through a message, and agree with each other;
// --help (-h, -?), --version and --info are commands, and --smallest (for C)
// and --yes flags, only before the command.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "base/split_path.h"
#include "base/text.h"
#include "files/exit_chain.h"
#include "frame/console.h"
#include "fuzz/quiet_host.h"

namespace {

using kivot::fuzz::QuietHost;

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

void CheckUpperCase(std::string_view text) {
  const std::string upper = kivot::UpperCaseSjis(text);
  if (upper.size() != text.size()) std::abort();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (upper[i] != c && !(c >= 'a' && c <= 'z' && upper[i] == c - 32)) std::abort();
    // An ASCII name has no double-byte characters: every letter goes up.
    if (IsAscii(text) && c >= 'a' && c <= 'z' && upper[i] != c - 32) std::abort();
  }
  if (kivot::UpperCaseSjis(upper) != upper) std::abort();
}

void CheckSplit(std::string_view path) {
  const kivot::PathParts parts = kivot::SplitPath(path, kivot::PathDelimiter);
  if (parts.directory.size() > kivot::kDirectoryCapacity) std::abort();
  if (parts.baseName.size() > kivot::kBaseNameCapacity) std::abort();
  if (parts.extension.size() > kivot::kExtensionCapacity) std::abort();
  if (!parts.extension.empty() && parts.extension[0] != '.') std::abort();
  if (IsAscii(path)) {
    const std::string name = parts.baseName + parts.extension;
    if (name.find_first_of(":\\/") != std::string::npos) std::abort();
    // The extension starts at the last dot.
    if (parts.extension.find('.', 1) != std::string::npos) std::abort();
    // The directory is where the path begins, up to a separator.
    if (!parts.directory.empty()) {
      if (path.substr(0, parts.directory.size()) != parts.directory) std::abort();
      if (std::string_view(":\\/").find(parts.directory.back()) == std::string_view::npos) {
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuietHost* host = [] {
    auto* made = new QuietHost;
    kivot::SetDosHost(made);
    return made;
  }();
  (void)host;

  std::vector<std::string> parameters;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      if (!current.empty()) parameters.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty()) parameters.push_back(current);

  for (const std::string& parameter : parameters) {
    CheckUpperCase(parameter);
    CheckSplit(parameter);
    CheckSplit(kivot::UpperCaseSjis(parameter));
  }

  kivot::ResetBreakState();
  kivot::FinalMessage.clear();
  kivot::InitConsole();
  int code = -1;
  try {
    kivot::ReadCommandLine(parameters);
    code = 0;
  } catch (const kivot::ProgramEnd& end) {
    code = end.code;
  }
  kivot::RunExitChain();

  const char letter = kivot::CommandLetter;
  if (letter != 'C' && letter != 'X' && letter != 'H' && letter != 'V' && letter != 'I') {
    std::abort();
  }
  // --smallest and --yes are flags before the command, each once, in either
  // order; the options count only as the whole first parameter after them.
  bool smallest = false;
  bool yes = false;
  size_t at = 0;
  for (; at < parameters.size(); ++at) {
    if (parameters[at] == "--smallest" && !smallest) {
      smallest = true;
    } else if (parameters[at] == "--yes" && !yes) {
      yes = true;
    } else {
      break;
    }
  }
  if (kivot::SmallestParse != smallest || kivot::YesParse != yes) std::abort();
  const std::string first = at < parameters.size() ? parameters[at] : "";
  if ((letter == 'V') != (first == "--version")) std::abort();
  if ((letter == 'I') != (first == "--info")) std::abort();
  if ((first == "--help" || first == "-h" || first == "-?") && letter != 'H') std::abort();
  if (kivot::SmallestParse && letter != 'C' && code != 32) std::abort();
  if ((letter == 'H' || letter == 'V') && !kivot::SmallestParse &&
      (code != 0 || !kivot::QvfFName.empty() || !kivot::OldFName.empty())) {
    std::abort();
  }
  for (const std::string* name : {&kivot::QvfFName, &kivot::OldFName, &kivot::NewFName}) {
    if (name->size() > kivot::kShortStringCapacity) std::abort();
    // A cut can change how a non-ASCII name is scanned (UTF-8 or Shift-JIS),
    // so only ASCII names are held to being upper case as they stand.
    if (IsAscii(*name) && kivot::UpperCaseSjis(*name) != *name) std::abort();
  }
  if (code == 0 && letter != 'H' && letter != 'V') {
    // A usable command line always names a QVF file ending in .QVF.
    const std::string& qvf = kivot::QvfFName;
    if (qvf.size() < 4 || qvf.substr(qvf.size() - 4) != ".QVF") std::abort();
    // A lead byte joins only a trail byte, never the dot, so the name keeps
    // .QVF as its extension whatever its other bytes are.
    if (kivot::SplitPath(qvf, kivot::PathDelimiter).extension != ".QVF") std::abort();
  } else if (code != 0 && code != 18 && code != 32) {
    std::abort();
  }
  return 0;
}
