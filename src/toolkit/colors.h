// Colours as 0xRRGGBB. The system colours are fixed to a classic grey theme:
// the toolkit keeps no theme of its own and tests read exact pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace toolkit {

using TColor = std::uint32_t;

constexpr TColor clBlack = 0x000000;
constexpr TColor clMaroon = 0x800000;
constexpr TColor clGreen = 0x008000;
constexpr TColor clNavy = 0x000080;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clRed = 0xFF0000;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clBlue = 0x0000FF;
constexpr TColor clWhite = 0xFFFFFF;
// System colours.
constexpr TColor clWindow = 0xFFFFFF;
constexpr TColor clWindowText = 0x000000;
constexpr TColor clBtnFace = 0xD4D0C8;
constexpr TColor clBtnText = 0x000000;

constexpr std::uint8_t RedOf(TColor c) { return static_cast<std::uint8_t>(c >> 16); }
constexpr std::uint8_t GreenOf(TColor c) { return static_cast<std::uint8_t>(c >> 8); }
constexpr std::uint8_t BlueOf(TColor c) { return static_cast<std::uint8_t>(c); }
constexpr TColor RGB(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return (TColor{r} << 16) | (TColor{g} << 8) | b;
}

// "clGreen" -> clGreen; nothing for an unknown name.
std::optional<TColor> ColorFromName(std::string_view name);

}  // namespace toolkit
