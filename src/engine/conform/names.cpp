/*
 * Reduces media names with regex rewrites and decodes URL components. Each rewrite takes the
 * leftmost match and then removes every occurrence of the matched text from the whole name. The
 * only shared state is the diagnostic writer, an atomic function pointer that is read on each
 * frame-range match.
 */
#include "engine/conform/names.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "common/format.h"

namespace tandrel::conform {

namespace {

// The pointer is stored and loaded atomically, so SetDiagnosticWriter may run while other tasks
// reduce names; null means no writer.
std::atomic<DiagnosticWriter> diagnosticWriter{nullptr};

// Every occurrence of `from` in `s` replaced by `to` (left to right, not overlapping).
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // Every caller passes a non-empty regex capture as `from`, so `pos` always moves forward.
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// The extension after the last "." of the last "/" element, lower case, without dots.
std::string CleanExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: "dir.0001/frame" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext;
  for (char c : name.substr(dot + 1)) {
    if (c != '.') ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return ext;
}

// Names come from outside: control characters are escaped, so that a line end inside a name can
// never start a line of its own on the host's stream.
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      out += Sprintf("\\x%02x", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const std::vector<std::string_view> imageTypes = {
    "jpg", "jpeg", "png", "tga", "tif", "tiff", "exr", "dpx", "sgi", "dng", "crm", "gif",
    "ari", "eps",  "bmp", "rle", "ico", "pict", "psd", "cin", "rmf", "cdx", "nef"};

std::string RemoveDigitsIfImageSequence(std::string_view fileName, int32_t duration) {
  // The capture is an optional separator plus the digits just before the last extension, and the
  // leftmost match wins: in "A_0001_0001.dpx" it is the second "_0001", and ReplaceAll then
  // removes both.
  static const RE2 sequenceDigits(R"(([\s.\-_]?\d+)\.[^.]+$)");
  const std::string ext = CleanExtension(fileName);
  // A duration of zero or less marks a still, so the name stays as it is.
  if (duration <= 0 || std::find(imageTypes.begin(), imageTypes.end(), ext) == imageTypes.end()) {
    return std::string(fileName);
  }
  re2::StringPiece digits;
  if (!RE2::PartialMatch(re2::StringPiece(fileName.data(), fileName.size()), sequenceDigits,
                         &digits)) {
    return std::string(fileName);
  }
  return ReplaceAll(fileName, std::string_view(digits.data(), digits.size()), "");
}

std::string RemoveImageSequenceRange(std::string_view filename) {
  // The leftmost range is taken; the separator must be "-", "." or whitespace, so in "a_[1-2].png"
  // the separator is empty.
  static const RE2 frameRange(R"((([-\.\s])?\[(\d+)-(\d+)\]))");
  re2::StringPiece all, separator, start, end;
  if (!RE2::PartialMatch(re2::StringPiece(filename.data(), filename.size()), frameRange, &all,
                         &separator, &start, &end)) {
    return std::string(filename);
  }
  const auto view = [](re2::StringPiece s) { return std::string_view(s.data(), s.size()); };
  // The line is written for every range found, before the one-frame case is decided.
  if (auto write = diagnosticWriter.load()) {
    write(Sprintf("all: %s, separator: %s, startIndex: %s, endIndex: %s",
                  printable(view(all)).c_str(), printable(view(separator)).c_str(),
                  printable(view(start)).c_str(), printable(view(end)).c_str()));
  }
  // Frame numbers compare as text: "[01-1]" counts as two frames and is removed whole.
  if (start != end) return ReplaceAll(filename, view(all), "");
  return ReplaceAll(filename, view(all), std::string(view(separator)) + std::string(view(start)));
}

std::string RemoveR3DSequence(std::string_view filename) {
  // Not anchored at the end; the leftmost "_digits" followed by ".R3D" is the suffix.
  static const RE2 segment(R"((?i)(_\d+)\.R3D)");
  re2::StringPiece suffix;
  if (!RE2::PartialMatch(re2::StringPiece(filename.data(), filename.size()), segment, &suffix)) {
    return std::string(filename);
  }
  return ReplaceAll(filename, std::string_view(suffix.data(), suffix.size()), "");
}

bool Contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

void SetDiagnosticWriter(DiagnosticWriter writer) { diagnosticWriter.store(writer); }

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // A "%" needs two more characters, so "%2" at the end of the input fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Any byte may result: "%2F" gives "/" and "%00" gives a NUL.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace tandrel::conform
