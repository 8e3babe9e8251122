// The dispatcher's answer to each command: runs the command's one operation and turns its
// outcome into the response (a success shape, or the command's error code with the
// operation's failure text unchanged). The command table refers to these; a command whose
// answer is missing here does not compile. Each runs on the caller's thread and keeps no
// state between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "ipc/protocol.hpp"

namespace tarnwick::ipc::answers {

// A creation's answer when the project is unchanged since the checkpoint `base_id`, which
// is recorded as the one the tree last matched.
EngineResponse unchanged(const std::filesystem::path& root, const std::optional<std::string>& base_id,
                         std::string message);

EngineResponse answer(EngineInfo&&);
EngineResponse answer(CheckpointCreate&&);
EngineResponse answer(CheckpointList&&);
EngineResponse answer(CheckpointRestore&&);
EngineResponse answer(CheckpointDiff&&);
EngineResponse answer(CheckpointRestorePreview&&);
EngineResponse answer(CheckpointRestoreFilesPreview&&);
EngineResponse answer(CheckpointRestoreFilesSafe&&);
EngineResponse answer(CheckpointRestoreSuggestions&&);
EngineResponse answer(CheckpointPrune&&);
EngineResponse answer(RetentionApply&&);
EngineResponse answer(BackupDbViewerInspect&&);
EngineResponse answer(BackupDbMaintenance&&);
EngineResponse answer(BackupGraphSummary&&);
EngineResponse answer(ProjectScan&&);
EngineResponse answer(SecretScanDiff&&);
EngineResponse answer(AiEnhancementStatus&&);
EngineResponse answer(AutoBackupStatus&&);
EngineResponse answer(AnchorListMeta&&);
EngineResponse answer(AiEnhancementSet&&);
EngineResponse answer(AutoBackupSet&&);
EngineResponse answer(AnchorSetIntent&&);
EngineResponse answer(MemorySummaryRead&&);
EngineResponse answer(MeaningfulOverlap&&);

}  // namespace tarnwick::ipc::answers
