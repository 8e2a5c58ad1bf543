// A QVF file made of the input, in a folder of its own beside a fixed old
// file: first its header alone (ReadFileHeader), then a whole
// X command on it. Whatever the bytes, the stored names carry no directory,
// the command ends with one of its codes, a success leaves a file whose CRC-16
// is the header's, and no file but the rebuilt one is left or changed.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/program.h"
#include "commands/header_reader.h"
#include "dos/host_text.h"
#include "files/dos_file.h"
#include "files/old_file_image.h"
#include "format/qvf_format.h"
#include "frame/console.h"
#include "fuzz/fuzz_files.h"
#include "fuzz/quiet_host.h"
#include "unpack/header_parse.h"

namespace {

using kivot::fuzz::QuietHost;

constexpr char kQvfName[] = "DIFF.QVF";
constexpr char kOldName[] = "OLD.TXT";

// The folder the inputs run in, one per process (-fork and -jobs run many).
// It is entered for each input and left after it, so that libFuzzer's own
// relative names (the corpus folders) keep pointing where they did, and it
// goes, with all it holds, when the process ends normally. A crash leaves it
// as the input left it.
class ScratchFolder {
 public:
  ScratchFolder() {
    home_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home_ < 0 || mkdtemp(path_) == nullptr) std::abort();
  }
  ~ScratchFolder() {
    // Deepest first, links removed rather than followed.
    nftw(path_, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    close(home_);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  void Enter() const {
    if (chdir(path_) != 0) std::abort();
  }
  void Leave() const {
    if (fchdir(home_) != 0) std::abort();
  }

 private:
  static int RemoveEntry(const char* path, const struct stat*, int, FTW*) {
    remove(path);
    return 0;
  }

  char path_[32] = "/tmp/kivot-fuzz-header-XXXXXX";
  int home_ = -1;
};

const ScratchFolder& Folder() {
  static const ScratchFolder folder;
  return folder;
}

// Made in the scratch folder on the first input. The host stays in place
// until the very end, so it is never destroyed.
struct Setup {
  QuietHost host;
  std::string oldBytes = kivot::fuzz::FuzzOldFile();
};

Setup& Files() {
  static Setup* setup = [] {
    auto* made = new Setup;
    kivot::fuzz::WriteWhole(kOldName, made->oldBytes);
    kivot::SetDosHost(&made->host);
    return made;
  }();
  return *setup;
}

bool HasDirectory(const std::string& name) {
  return name.find_first_of("/\\:") != std::string::npos;
}

// The header's values, when it is sound.
kivot::HeaderInfo CheckHeaderAlone() {
  kivot::HeaderInfo header;
  kivot::ResetBreakState();
  try {
    if (!kivot::OpenDosFile(kivot::QvfFile, "I", kQvfName)) std::abort();
    if (kivot::ReadFileHeader(kivot::QvfFile, header) == 0) {
      const std::string& stored = header.StoredNewName;
      if (stored.size() > kivot::kStoredNameCapacity) std::abort();
      if (header.StoredOldName.size() > kivot::kStoredOldNameCapacity) std::abort();
      // Shift-JIS trail bytes may be any byte: only a plain ASCII name is
      // expected to be free of separators.
      bool ascii = true;
      for (char c : stored) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
      if (ascii && HasDirectory(stored)) std::abort();
    }
  } catch (const kivot::ProgramEnd&) {
  }
  if (kivot::QvfFile.IsOpen) kivot::CloseDosFile(kivot::QvfFile);
  return header;
}

}  // namespace

// libFuzzer names a finding (crash-..., timeout-...) relative to the current
// folder, which is the scratch folder while an input runs: unless the command
// line says where, findings go to the folder the run started in.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  constexpr char kFlag[] = "-artifact_prefix=";
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp((*argv)[i], kFlag, sizeof kFlag - 1) == 0) return 0;
  }
  char* here = getcwd(nullptr, 0);
  if (here == nullptr) return 0;
  static std::string prefix = std::string(kFlag) + here + "/";
  std::free(here);
  static std::vector<char*> arguments(*argv, *argv + *argc);
  arguments.insert(arguments.begin() + 1, prefix.data());
  arguments.push_back(nullptr);
  *argc += 1;
  *argv = arguments.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ScratchFolder& folder = Folder();
  folder.Enter();
  Setup& setup = Files();
  kivot::fuzz::WriteWhole(kQvfName, std::string(reinterpret_cast<const char*>(data), size));
  const kivot::HeaderInfo header = CheckHeaderAlone();
  // The rebuilt file's name on disk: the stored name, up to a NUL as DOS
  // takes names, as the file system spells it (a Shift-JIS name in UTF-8).
  const std::string& stored = header.StoredNewName;
  const std::string rebuilt = kivot::SystemName(stored.substr(0, stored.find('\0')));

  kivot::ResetBreakState();
  const int code = kivot::KivotMain({"x", kQvfName});
  switch (code) {
    case 0: {
      // The rebuilt file is there, under the stored name, with the header's CRC.
      std::string bytes;
      if (!kivot::fuzz::ReadWhole(rebuilt, bytes)) std::abort();
      if (kivot::Crc16(0, bytes.data(), bytes.size()) != header.NewCrc) std::abort();
      break;
    }
    case 2:   // the stored new name is an existing file; the question got no
    case 20:  // the stored new name is the QVF file's, or the work file's
    case 22:
    case 24:  // the stored old name is no file here
    case 25:  // the stored new name cannot be a file's name
    case 36:
    case 40:
    case 41:
    case 42:
      break;
    default:
      std::abort();
  }
  std::string old;
  if (!kivot::fuzz::ReadWhole(kOldName, old) || old != setup.oldBytes) std::abort();
  // Only the rebuilt file may be left; it is removed for the next input.
  for (const std::string& name : kivot::fuzz::ListFolder(".")) {
    if (name == kQvfName || name == kOldName) continue;
    if (code != 0 || name != rebuilt) std::abort();
    unlink(name.c_str());
  }
  folder.Leave();
  return 0;
}
