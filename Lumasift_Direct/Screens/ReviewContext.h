#pragma once
// The kind of library a review window presents; it changes captions, scan texts, the start button and
// which panels appear. Fixed for a window's life.
#include <string_view>

#include "StoreCore/Review/ReviewPhase.h"

namespace lumasift::screens {

enum class ReviewContext { fixtures, boundedPhotos, photosLibrary };

// The English status line of the sidebar and the scan screen: the bounded context has its own idle and
// scanning texts; every other phase and context shows the model's status text.
constexpr std::string_view reviewStatusLine(ReviewContext context, const ReviewPhase& phase,
                                            std::string_view modelStatus) {
    if (context == ReviewContext::boundedPhotos) {
        if (phase.kind() == ReviewPhase::Kind::idle) return "Ready for the bounded Photos scan";
        if (phase.kind() == ReviewPhase::Kind::scanning) return "Reading the locked local selection…";
    }
    return modelStatus;
}

}  // namespace lumasift::screens
