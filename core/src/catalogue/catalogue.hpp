// Subsystem catalogue/: the tools that look after the catalogue itself rather than the
// checkpoints in it: the read-only viewer, the maintenance run (integrity check, WAL
// checkpoint, vacuum after a raw backup), the size graph of backed-up bytes, the file sizes
// both report, and the texts they share. May call: db (mostly its read-only opener),
// security, base, and the store for its leftovers alone (counted by the viewer, removed by
// maintenance); never the project tree. Threads: each call runs on the
// caller's thread with its own connection and keeps nothing.
#pragma once

#include "catalogue/graph_summary.hpp"
#include "catalogue/maintenance.hpp"
#include "catalogue/viewer.hpp"
