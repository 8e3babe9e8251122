// Subsystem insight/: questions about the project's sources rather than its
// checkpoints: the project scan and its rules, the token overlap used for path scoring, and
// the anchor metadata file. May call: base only; never the catalogue or the store.
// Threads: the scan and the overlap are pure; anchor writers serialize on a lock file.
#pragma once

#include "insight/anchor_meta.hpp"
#include "insight/project_scan.hpp"
#include "insight/score_path.hpp"
