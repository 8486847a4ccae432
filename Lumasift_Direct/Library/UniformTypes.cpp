/*
 * Answers what is known about a type identifier from a fixed table built at compile time: its
 * usual file extension and whether it is a camera RAW image. An identifier outside the table gives
 * no value, which the snapshot code turns into an unknown RAW state and the extension "bin".
 */
#include "Lumasift_Direct/Library/UniformTypes.h"

#include <array>

namespace lumasift {

namespace {

// Each row holds the identifier, the extension without a dot (empty where the type has none) and
// the RAW flag. Adding a row turns "unknown" into a definite answer for assets with such a
// resource, so its flag must be right. The non-image rows matter too: without them, a movie or
// edit-data resource would make its asset's RAW state unknown.
constexpr std::array kTypes{
    // Still images.
    UniformType{"public.jpeg", "jpeg", false},
    UniformType{"public.png", "png", false},
    UniformType{"public.heic", "heic", false},
    UniformType{"public.heif", "heif", false},
    UniformType{"public.tiff", "tiff", false},
    UniformType{"com.compuserve.gif", "gif", false},
    UniformType{"org.webmproject.webp", "webp", false},
    UniformType{"com.microsoft.bmp", "bmp", false},
    UniformType{"public.avif", "avif", false},
    UniformType{"public.image", "", false},
    // Camera RAW images.
    UniformType{"public.camera-raw-image", "", true},
    UniformType{"com.adobe.raw-image", "dng", true},
    UniformType{"com.canon.cr2-raw-image", "cr2", true},
    UniformType{"com.canon.cr3-raw-image", "cr3", true},
    UniformType{"com.canon.crw-raw-image", "crw", true},
    UniformType{"com.nikon.raw-image", "nef", true},
    UniformType{"com.nikon.nrw-raw-image", "nrw", true},
    UniformType{"com.sony.arw-raw-image", "arw", true},
    UniformType{"com.fuji.raw-image", "raf", true},
    UniformType{"com.olympus.raw-image", "orf", true},
    UniformType{"com.panasonic.rw2-raw-image", "rw2", true},
    UniformType{"com.pentax.raw-image", "pef", true},
    UniformType{"com.konicaminolta.raw-image", "mrw", true},
    // Movies and sound.
    UniformType{"public.movie", "", false},
    UniformType{"com.apple.quicktime-movie", "mov", false},
    UniformType{"public.mpeg-4", "mp4", false},
    UniformType{"public.avi", "avi", false},
    UniformType{"public.mpeg-4-audio", "m4a", false},
    UniformType{"public.mp3", "mp3", false},
    UniformType{"com.microsoft.waveform-audio", "wav", false},
    UniformType{"public.aiff-audio", "aiff", false},
    // Edit data kept beside an edited photo.
    UniformType{"public.xml", "xml", false},
    UniformType{"public.json", "json", false},
    UniformType{"public.data", "", false},
};

}  // namespace

// Matches the whole identifier, case included, so "public.JPEG" finds nothing. No parent types are
// tried.
std::optional<UniformType> uniformType(std::string_view identifier) {
    for (const auto& type : kTypes) {
        if (type.identifier == identifier) return type;
    }
    return std::nullopt;
}

}  // namespace lumasift
