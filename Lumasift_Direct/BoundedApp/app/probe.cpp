// The bounded Photos test's permission probe: prints the probe summary (the authorization, the fixed
// limits and safety flags, the application's identity) and reads nothing of the library.
#include <iostream>

#include "Lumasift_Direct/BoundedApp/BoundedPhotosCLI.h"
#include "platform/concurrency/StoreLockCheck.h"

int main() {
    // Like every main thread, this one takes no store lock.
    lumasift::concurrency::MainThreadMark mainThread;
    lumasift::screens::BoundedPhotosCLI::printProbeSummary({}, std::cout);
    return 0;
}
