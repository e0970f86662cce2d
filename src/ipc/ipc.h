#pragma once
// All of the thread and inter-process primitives.

#include "ipc/conditional.h"
#include "ipc/errors.h"
#include "ipc/mutex.h"
#include "ipc/shared_memory.h"
#include "ipc/thread.h"
#include "ipc/thread_pool.h"
#include "ipc/timer.h"
