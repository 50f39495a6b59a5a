/*
 * Turns an edit-list file into its media names. The extension picks one of three readers and their
 * byte limit, and a directory or an unopenable path is refused before reading. The names are then
 * deduplicated in first-seen order. Any reader error returns the reader's result untouched.
 */
#include "engine/conform/edit_list.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unordered_set>

#include "engine/conform/edl.h"
#include "engine/conform/fcp7xml.h"
#include "engine/conform/fcpxml.h"

namespace tandrel::conform {

std::string FileExtension(std::string_view filePath) {
  // Both separators are honoured, so a dot in a directory name is not an extension: "no.dir/list"
  // gives "".
  size_t sep = filePath.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? filePath : filePath.substr(sep + 1);
  size_t dot = base.rfind('.');
  // A name without a dot gives "", which yields the message " extension. File is unsupported".
  if (dot == std::string_view::npos) return "";
  std::string ext;
  // Only the text after the last dot counts: "list.edl.bak" gives "bak".
  for (char c : base.substr(dot + 1)) {
    ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return ext;
}

std::vector<std::string> RemoveDuplicates(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  // The views point into `names`, which is not changed while the loop runs.
  std::unordered_set<std::string_view> seen;
  for (const auto& name : names) {
    if (seen.insert(name).second) out.push_back(name);
  }
  return out;
}

ParseResult GetFileNamesFromFile(const std::string& filePath) {
  const std::string ext = FileExtension(filePath);
  ParseResult (*reader)(std::istream&, size_t) = nullptr;
  // The XML readers get kMaxXmlListBytes; the EDL reader reads line by line and gets
  // kMaxEditListBytes.
  size_t maxBytes = kMaxXmlListBytes;
  if (ext == "edl") {
    reader = edl::Parse;
    maxBytes = kMaxEditListBytes;
  } else if (ext == "xml") {
    reader = fcp7xml::Parse;
  } else if (ext == "fcpxml") {
    reader = fcpxml::Parse;
  } else {
    return {{}, Error(ext + " extension. File is unsupported")};
  }

  std::error_code ec;
  // A directory is refused by the check on its path. Errors from the check land in ec and are
  // ignored, so the open below reports them instead.
  if (std::filesystem::is_directory(filePath, ec)) {
    return {{}, Error("read " + filePath + ": is a directory")};
  }
  std::ifstream in(filePath, std::ios::binary);
  // errno holds the failed open's reason, for example "No such file or directory".
  if (!in) return {{}, Error("open " + filePath + ": " + std::strerror(errno))};

  ParseResult result = reader(in, maxBytes);
  // On error, the names are returned as the reader gave them, without deduplication.
  if (result.Err) return result;
  result.Names = RemoveDuplicates(result.Names);
  return result;
}

}  // namespace tandrel::conform
