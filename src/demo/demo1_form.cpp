// The description of Form1, laid out for a text height of 13 pixels at 96
// pixels per inch.
#include "demo1.h"

using toolkit::TIdent;
using toolkit::TSet;

// Object and handler names here must match those TForm1::ClassInfo publishes, since the two are
// tied together by name alone.
const toolkit::TFormDescription& Form1Description() {
  // Both components use 11025 samples a second because WaveInData hands captured bytes to Play
  // unconverted; changing one alone would shift the pitch. Channels, sample size and BufferSize
  // are not set, so a buffer is the default 2048 bytes of 8-bit mono, about 0.19 seconds.
  static const toolkit::TFormDescription description{
      {"Form1",
       "TForm1",
       {
           {"Left", 219},
           {"Top", 134},
           {"Width", 398},
           {"Height", 139},
           {"Caption", "TOrvanta components DEMO"},
           {"Font.Name", "MS Sans Serif"},
           {"Font.Height", -11},
           {"Font.Color", TIdent{"clWindowText"}},
           {"Font.Style", TSet{}},
           {"ActiveControl", TIdent{"BTOpen"}},
           {"PixelsPerInch", 96},
           {"TextHeight", 13},
       },
       {}},
      {
          {"wave", "TPaintBox", {{"Left", 44}, {"Top", 4}, {"Width", 340}, {"Height", 65}}, {}},
          {"Label1",
           "TLabel",
           {{"Left", 220}, {"Top", 92}, {"Width", 163}, {"Height", 13}, {"Caption", "Orvanta components demo"}},
           {}},
          {"BTOpen",
           "TBitBtn",
           {{"Left", 4}, {"Top", 80}, {"Width", 75}, {"Height", 25}, {"Caption", "Open"}, {"TabOrder", 0}},
           {{"OnClick", "BTOpenClick"}}},
          {"BTClose",
           "TBitBtn",
           {{"Left", 84}, {"Top", 80}, {"Width", 75}, {"Height", 25}, {"Caption", "Close"}, {"TabOrder", 1}},
           {{"OnClick", "BTCloseClick"}}},
          {"WaveIn", "TOrvantaIn", {{"samples", 11025}, {"MaxBuffers", 3}}, {{"OnData", "WaveInData"}}},
          {"WaveOut", "TOrvantaOut", {{"samples", 11025}}, {}},
      }};
  // The static is built on the first call and lives until exit, so the reference stays valid.
  return description;
}
