// The ASC MHL history of a tree: what its ascmhl/ folder already holds, the chain of generation
// files and the xxh64 hashes they recorded.
//
// Everything in that folder is hostile input (an earlier tool, the service, anyone with the
// disk): files are opened without following links, read up to a size limit and parsed with no
// DTD or entity expansion; a generation whose bytes do not match its C4 ID in the chain, or that
// cannot be read, is left out (with a note for the job log); recorded paths that are absolute or
// step out of the root are ignored. A chain that cannot be read is an error: a new generation is
// never appended to a chain this code does not understand.
//
// Stateless functions; any task may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace tandrel::download::mhl {

// Closes a descriptor when the scope ends (the record's files are all reached through one).
struct ScopedFd {
  explicit ScopedFd(int f) : fd(f) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd();
  const int fd;
};

inline constexpr const char* kFolderName = "ascmhl";
inline constexpr const char* kChainName = "ascmhl_chain.xml";
// Larger files are not read: a chain this big is refused, a generation this big ignored.
inline constexpr size_t kMaxChainBytes = 16u << 20;
inline constexpr size_t kMaxGenerationBytes = 64u << 20;

struct ChainEntry {
  int64_t Sequence = 0;
  std::string Path;  // the generation file's name in ascmhl/
  std::string C4;
};

struct History {
  std::vector<ChainEntry> Chain;
  // The last xxh64 (lower-case hex) that a generation of the chain recorded for each path
  // relative to the root.
  std::unordered_map<std::string, std::string> Xxh64;
  // The highest generation number in the chain or in the names of the folder's .mhl files.
  int64_t LastNumber = 0;
  // Generations left out and why, for the job log.
  std::vector<std::string> Notes;
};

// Reads root/ascmhl; a tree without one has an empty history. Fails when ascmhl is not a plain
// folder or its chain file cannot be read.
Result<History> ReadHistory(const std::string& root);

// The same for the ascmhl folder open as `dirfd`, without the generations' hashes: what a writer
// needs to append (the caller holds the folder's lock).
Result<History> ReadChainAt(int dirfd);

// The entries of a chain file's text.
Result<std::vector<ChainEntry>> ParseChain(std::string_view xml);
// Adds each <hash>'s xxh64 of a generation file's text to `hashes` (a later call overrides an
// earlier one for the same path); false when the text is not a generation.
bool ParseGeneration(std::string_view xml, std::unordered_map<std::string, std::string>& hashes);

// True for a relative path of "/"-separated names that stays within its root ("", ".", "..",
// a leading "/" or a backslash make it false).
bool IsPlainRelativePath(std::string_view path);

}  // namespace tandrel::download::mhl
