/*
 * Installs libjpeg callbacks that leave a failed decode by longjmp. The caller must have armed the
 * jump buffer with setjmp, in a frame still active, before libjpeg can report anything.
 */
#include "platform/imaging/JpegErrors.h"

#include <jerror.h>

namespace lumasift::imaging {

namespace {

[[noreturn]] void onError(j_common_ptr cinfo) {
    JpegErrors& errors = jpegErrorsOf(cinfo);
    errors.failure = cinfo->err->msg_code;
    // libjpeg requires that error_exit never return.
    std::longjmp(errors.jump, 1);
}

void onMessage(j_common_ptr cinfo, int level) {
    // Warnings arrive as level -1, so only they reach the switch.
    if (level >= 0) return;  // trace messages
    switch (cinfo->err->msg_code) {
        case JWRN_HIT_MARKER:
        case JWRN_JPEG_EOF:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_ARITH_BAD_CODE:
        case JWRN_MUST_RESYNC:
        case JWRN_NOT_SEQUENTIAL:
        case JWRN_BOGUS_PROGRESSION: std::longjmp(jpegErrorsOf(cinfo).jump, 1);
        default: return;  // harmless: extraneous bytes before a marker, odd JFIF or Adobe versions, …
    }
}

void onOutput(j_common_ptr) {}

}  // namespace

jpeg_error_mgr* useJpegErrors(JpegErrors& errors) {
    // Fills in every default callback, so it must run before the three overrides below.
    jpeg_error_mgr* manager = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = onError;
    errors.pub.emit_message = onMessage;
    errors.pub.output_message = onOutput;
    return manager;
}

}  // namespace lumasift::imaging
