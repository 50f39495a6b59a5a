// Writing ASC MHL records: a generation file (the hashes of one run over a tree) and the chain
// file that lists every generation of the tree with the C4 ID of its bytes.
//
// AppendGeneration adds one generation to root/ascmhl without rewriting anything already there:
// under an exclusive lock of the folder it reads the chain (a chain it cannot read stops it),
// writes the generation under a temporary name and gives it its numbered name (never replacing
// a file), then writes the new chain the same way and renames it over the old one last, so a
// reader sees either the old record or the whole new one. Links are never followed.
//
// Texts go into XML escaped; a text that XML 1.0 cannot carry exactly (invalid UTF-8, control
// characters) must not reach these functions as a path (XmlCarries tells); elsewhere such
// characters are replaced. Times are written in UTC. Any task may call these functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "engine/download/mhl_history.h"

namespace tandrel::download::mhl {

enum class Action { kOriginal, kVerified, kFailed };
std::string_view ToString(Action a);

struct HashEntry {
  std::string Path;  // relative to the root, "/" between names
  int64_t Size = 0;
  SystemTime Modified{};
  std::string Xxh64;  // 16 lower-case hexadecimal digits
  mhl::Action Action = Action::kOriginal;
  SystemTime HashDate{};
};

struct CreatorInfo {
  SystemTime Created{};
  std::string Hostname;
  std::string ToolVersion;
};

// True when XML 1.0 can carry `text` exactly: valid UTF-8 without control characters other
// than tab, line feed and carriage return.
bool XmlCarries(std::string_view text);
// "2026-12-16T09:15:00+00:00".
std::string XmlDateTime(SystemTime t);

std::string GenerationXml(const CreatorInfo& info, const std::vector<HashEntry>& entries);
std::string ChainXml(const std::vector<ChainEntry>& chain);
// "NNNN_<root name>_<YYYY-MM-DD>_<HHMMSS>Z.mhl" in UTC, the root's name cut so that the whole
// fits a file name.
std::string GenerationFileName(int64_t number, std::string_view rootName, SystemTime t);

// Appends a generation of `entries` to root/ascmhl (made when missing); its file name.
Result<std::string> AppendGeneration(const std::string& root, const CreatorInfo& info,
                                     const std::vector<HashEntry>& entries);

}  // namespace tandrel::download::mhl
