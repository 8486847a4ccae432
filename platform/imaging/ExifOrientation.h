#pragma once
// A small, bounded reader of the EXIF orientation tag (0x0112 in IFD0). It reads nothing beyond the
// payload it is given and never follows more than IFD0.
#include "platform/core/Bytes.h"

namespace lumasift::imaging {

// payload: a TIFF structure ("II*\0" or "MM\0*"), optionally preceded by "Exif\0\0" as in a JPEG APP1
// segment. Returns the orientation 1…8, or 1 when the tag is absent, out of range or unreadable.
int exifOrientation(ByteView payload);

}  // namespace lumasift::imaging
