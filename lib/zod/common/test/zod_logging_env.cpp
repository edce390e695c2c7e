#include "zod_logging_env.h"

thread_local const LogConnectionFacts *TestLogEnvironment::connection = nullptr;
