#pragma once
// Everything of platform/concurrency in one include.
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Compute.h"
#include "platform/concurrency/Continuation.h"
#include "platform/concurrency/MainExecutor.h"
#include "platform/concurrency/MainTask.h"
#include "platform/concurrency/TimerService.h"
#include "platform/concurrency/WorkerPool.h"
