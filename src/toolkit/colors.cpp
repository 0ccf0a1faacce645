/*
 * Looks a colour's name up in a fixed table by linear search.
 */
#include "colors.h"

#include <utility>

namespace toolkit {

std::optional<TColor> ColorFromName(std::string_view name) {
  static constexpr std::pair<std::string_view, TColor> kNames[] = {
      {"clBlack", clBlack},   {"clMaroon", clMaroon}, {"clGreen", clGreen},
      {"clNavy", clNavy},     {"clGray", clGray},     {"clSilver", clSilver},
      {"clRed", clRed},       {"clLime", clLime},     {"clBlue", clBlue},
      {"clWhite", clWhite},   {"clWindow", clWindow}, {"clWindowText", clWindowText},
      {"clBtnFace", clBtnFace}, {"clBtnText", clBtnText},
  };
  // The match is exact, including case: "clRed" gives 0xFF0000, "clred" gives nothing. Callers
  // must handle the empty result, since black is itself 0.
  for (const auto& [n, c] : kNames)
    if (n == name) return c;
  return std::nullopt;
}

}  // namespace toolkit
