/*
 * Marks the restore over by dropping its task and clearing the flag.
 */
#include "StoreCore/ReviewModel/ReviewRestoreState.h"

namespace lumasift {

void ReviewRestoreState::end() {
    restoreTask_ = concurrency::TaskHandle();
    restoring_ = false;
}

}  // namespace lumasift
