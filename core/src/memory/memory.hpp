// Subsystem memory/: the agent's memory as this engine sees it: the working-memory
// summary (read only) and the append-only audit log. May call: base only. Threads: the
// summary is pure; appends from any threads and processes serialize on the log's lock file.
#pragma once

#include "memory/audit.hpp"
#include "memory/state.hpp"
