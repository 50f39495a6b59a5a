/*
 * Converts transfer states and directions to their names and back, for text and JSON. One name
 * table, indexed by state value minus one, serves both directions, so its order must match the
 * enum's values.
 */
#include "engine/transfer/state.h"

#include <array>

namespace tandrel::transfer {
namespace {

constexpr std::array<std::string_view, 9> kStateNames = {
    "pending",  "started",  "uploading", "downloading", "parts-complete",
    "complete", "verified", "error",     "canceled",
};

}  // namespace

std::string_view ToString(State s) {
  int v = static_cast<int>(s);
  // This covers 0, the value of a default-made State, and anything above 9, so the table is never
  // read out of range.
  if (v < 1 || v > static_cast<int>(kStateNames.size())) return "Unknown state";
  return kStateNames[v - 1];
}

void EncodeJson(json::Writer& w, State s) { w.String(ToString(s)); }

void DecodeJson(const json::Value& j, State& s, json::Decoder&) {
  if (!j.is_string()) return;
  const auto& text = j.get_ref<const std::string&>();
  for (size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == text) {
      // Index i names value i + 1, so "error" at index 7 decodes to 8.
      s = static_cast<State>(i + 1);
      return;
    }
  }
}

std::string_view ToString(TransferType t) {
  return t == TransferType::Download ? "download" : "upload";
}

void EncodeJson(json::Writer& w, TransferType t) { w.String(ToString(t)); }

void DecodeJson(const json::Value& j, TransferType& t, json::Decoder&) {
  if (!j.is_string()) return;
  const auto& text = j.get_ref<const std::string&>();
  if (text == "upload") t = TransferType::Upload;
  if (text == "download") t = TransferType::Download;
}

}  // namespace tandrel::transfer
