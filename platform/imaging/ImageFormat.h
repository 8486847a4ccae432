#pragma once
// The image containers this program decodes, told apart by their leading bytes (the file name plays
// no part). Thread-safe and stateless.
#include "platform/core/Bytes.h"

namespace lumasift::imaging {

enum class ImageFormat { unknown, jpeg, png, heif, webp };

ImageFormat sniffImageFormat(ByteView encoded);

}  // namespace lumasift::imaging
