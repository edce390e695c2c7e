/*
 * Defines the per-thread connection facts pointer, null until a test sets it.
 */
#include "zod_logging_env.h"

using zod::LogConnectionFacts;

thread_local const LogConnectionFacts *TestLogEnvironment::connection = nullptr;
