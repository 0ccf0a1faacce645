// The published tables of the audio components, so that form descriptions
// can create and set them. The components themselves know no windows.
#pragma once

#include "orvanta/orvanta.h"
#include "published.h"

namespace toolkit {

const TClassInfo& OrvantaInClassInfo();
const TClassInfo& OrvantaOutClassInfo();
const TClassInfo& OrvantaDevicesClassInfo();

}  // namespace toolkit
