import { EngineError } from "./errors";
import type { Answers, CommandName, EngineRequest, OkResponse, RestorePreview } from "./protocol";
import type { Transport } from "./transport";

export interface SafeRestoreOutcome {
  /** What the restore changed (as previewed just before it). */
  preview: RestorePreview;
  /** The "safe_restore" checkpoint that holds the tree as it was; null when nothing needed restoring. */
  safety: OkResponse<"created" | "no_changes"> | null;
  /** Files restored (for a selection), or null for a full restore or when nothing needed restoring. */
  restoredCount: number | null;
}

/** Typed requests over any transport; an error answer becomes an EngineError carrying its code. */
export class EngineClient {
  constructor(readonly transport: Transport) {}

  async call<C extends CommandName>(request: EngineRequest<C>): Promise<Answers[C]> {
    const answer = await this.transport.send(request as EngineRequest);
    if (answer.status === "error") throw new EngineError(answer.code, answer.message);
    return answer as Answers[C];
  }

  /**
   * The restore a front end should do: preview, keep the present tree as a "safe_restore"
   * checkpoint, then restore the selected files (or, without `relativePaths`, the whole tree).
   * Nothing is written when the preview shows nothing to change.
   */
  async safeRestore(root: string, checkpointId: string, relativePaths?: string[]): Promise<SafeRestoreOutcome> {
    const previewed =
      relativePaths === undefined
        ? await this.call({ command: "checkpoint_restore_preview", root, checkpoint_id: checkpointId })
        : await this.call({ command: "checkpoint_restore_files_preview", root, checkpoint_id: checkpointId, relative_paths: relativePaths });
    const preview = previewed.preview;
    if (preview === null) throw new Error("the preview answer holds no preview");
    const { replace_count, restore_missing_count, delete_count } = preview.summary;
    if (replace_count + restore_missing_count + delete_count === 0) return { preview, safety: null, restoredCount: null };
    const what = relativePaths === undefined ? "the whole tree" : `${relativePaths.length} file(s)`;
    const safety = await this.call({
      command: "checkpoint_create",
      root,
      message: `before restoring ${what} from ${checkpointId}`,
      trigger: "safe_restore",
    });
    if (relativePaths === undefined) {
      await this.call({ command: "checkpoint_restore", root, checkpoint_id: checkpointId });
      return { preview, safety, restoredCount: null };
    }
    const restored = await this.call({ command: "checkpoint_restore_files_safe", root, checkpoint_id: checkpointId, relative_paths: relativePaths });
    return { preview, safety, restoredCount: restored.restored_count };
  }

  close(): Promise<void> {
    return this.transport.close();
  }
}
