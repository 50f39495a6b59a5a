// Name reduction: the media names that edit lists give for image sequences and R3D camera files
// are reduced to the names under which the media are stored at the service (frame digits, a
// bracketed frame range and an R3D segment suffix are taken out), and the helpers the XML readers
// share to turn a file URL into a file name.
//
// Stateless apart from the diagnostic writer; every function may be called from any task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::conform {

// The image file extensions (lower case, without dot) whose frame digits are taken out.
extern const std::vector<std::string_view> imageTypes;

// An image-sequence file of `duration` > 0 frames loses its frame number: every occurrence of the
// separator-and-digits in front of the extension is removed ("shot_0001.exr" → "shot.exr").
// Other names come back unchanged.
std::string RemoveDigitsIfImageSequence(std::string_view fileName, int32_t duration);

// A bracketed frame range ("shot.[0001-0100].exr") is removed with its separator; a range of one
// frame ("[0005-0005]") becomes that frame number after the separator. Writes one diagnostic line
// describing the range it found.
std::string RemoveImageSequenceRange(std::string_view filename);

// The segment suffix of an R3D file is removed ("A001_C002_0101XY_001.R3D" →
// "A001_C002_0101XY.R3D"), matched without regard to case.
std::string RemoveR3DSequence(std::string_view filename);

// Whether `list` holds `text` exactly.
bool Contains(const std::vector<std::string>& list, std::string_view text);

// Where RemoveImageSequenceRange sends its diagnostic line (without line end). Null, the
// default, drops it; the engine assembly points it at the host channel's standard output.
using DiagnosticWriter = void (*)(std::string_view line);
void SetDiagnosticWriter(DiagnosticWriter writer);

// A URL query component decoded: "%" and two hex digits become that byte, "+" a space. Nothing
// for a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace tandrel::conform
