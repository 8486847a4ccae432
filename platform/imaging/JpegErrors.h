#pragma once
// libjpeg reports a fatal error, and the warnings that mean the entropy-coded data is missing or damaged
// (the picture would be partly grey or garbage), through callbacks. These turn both into a longjmp to the
// decoder's recovery point, so a damaged file is refused rather than decoded wrong; libjpeg prints nothing.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace lumasift::imaging {

struct JpegErrors {
    jpeg_error_mgr pub;  // first, so libjpeg's pointer to it points to the whole record
    std::jmp_buf jump;
    int failure;      // the message code that ended the decode
    bool overBudget;  // a progress check found the decode over its work budget
};

// Sets errors up as the standard manager with these callbacks; the result goes into cinfo.err.
jpeg_error_mgr* useJpegErrors(JpegErrors& errors);

// The record behind a decompressor whose manager came from useJpegErrors.
inline JpegErrors& jpegErrorsOf(j_common_ptr cinfo) { return *reinterpret_cast<JpegErrors*>(cinfo->err); }

}  // namespace lumasift::imaging
