import assert from "node:assert/strict";

import { EngineClient, EngineError, type CommandName, type EngineRequest, type EngineResponse, type Transport } from "../src";
import { expectValid, validRequest, validResponse, type Project } from "./support";

/** Checks every request and every answer that passes through against the schemas. */
export class SchemaCheckedTransport implements Transport {
  readonly seen = new Set<string>();
  constructor(private readonly inner: Transport) {}
  async send(request: EngineRequest): Promise<EngineResponse> {
    expectValid(validRequest, request, `request ${request.command}`);
    const answer = await this.inner.send(request);
    expectValid(validResponse, answer, `answer to ${request.command}`);
    this.seen.add(request.command);
    return answer;
  }
  close(): Promise<void> {
    return this.inner.close();
  }
}

/**
 * Runs the commands the transport serves (all of them, or the daemon's) on `project`, with
 * what each answer must hold. Returns the commands that were sent.
 */
export async function runCommands(transport: Transport, project: Project, only?: readonly CommandName[]): Promise<Set<string>> {
  const checked = new SchemaCheckedTransport(transport);
  const client = new EngineClient(checked);
  const root = project.root;
  const serves = (c: CommandName): boolean => only === undefined || only.includes(c);

  const info = await client.call({ command: "engine_info" });
  assert.equal(info.result, "engine_info");

  const first = await client.call({ command: "checkpoint_create", root, message: "first", trigger: "manual" });
  assert.equal(first.result, "created");
  assert.equal(first.file_count, 3);
  const firstId = first.checkpoint_id;
  assert.ok(firstId !== null);

  project.write("src/greet.ts", 'export function greet(name: string) {\n  return "Hello, " + name + "!";\n}\n');
  const second = await client.call({ command: "checkpoint_create", root, message: "second", git_commit_sha: null });
  assert.equal(second.result, "created");
  const secondId = second.checkpoint_id;
  assert.ok(secondId !== null);
  const again = await client.call({ command: "checkpoint_create", root, message: "again" });
  assert.equal(again.result, "no_changes");
  assert.equal(again.checkpoint_id, null);

  const listed = await client.call({ command: "checkpoint_list", root });
  assert.deepEqual(listed.checkpoints?.map((c) => c.checkpoint_id), [secondId, firstId]);

  const diff = await client.call({ command: "checkpoint_diff", root, from_checkpoint_id: firstId, to_checkpoint_id: secondId });
  assert.deepEqual(diff.diff?.modified.map((m) => m.relative_path), ["src/greet.ts"]);

  const preview = await client.call({ command: "checkpoint_restore_preview", root, checkpoint_id: firstId });
  assert.equal(preview.preview?.summary.replace_count, 1);
  const filesPreview = await client.call({
    command: "checkpoint_restore_files_preview",
    root,
    checkpoint_id: firstId,
    relative_paths: ["src/greet.ts"],
  });
  assert.deepEqual(filesPreview.preview?.selected_files.map((f) => f.status), ["will_replace"]);
  const suggested = await client.call({ command: "checkpoint_restore_suggestions", root, checkpoint_id: firstId, cap: 2 });
  assert.equal(suggested.result, "suggested");

  const restoredFiles = await client.call({
    command: "checkpoint_restore_files_safe",
    root,
    checkpoint_id: firstId,
    relative_paths: ["src/greet.ts"],
  });
  assert.equal(restoredFiles.restored_count, 1);
  assert.match(project.read("src/greet.ts"), /"hello "/);
  const restored = await client.call({ command: "checkpoint_restore", root, checkpoint_id: secondId });
  assert.equal(restored.checkpoint_id, secondId);
  assert.match(project.read("src/greet.ts"), /"Hello, "/);

  await assert.rejects(
    client.call({ command: "checkpoint_restore", root, checkpoint_id: "20000101000000000000Z" }),
    (e: unknown) => e instanceof EngineError && e.code === "CHECKPOINT_RESTORE_FAILED" && e.message.length > 0,
  );

  const viewer = await client.call({ command: "backup_db_viewer_inspect", root });
  assert.equal(viewer.checkpoint_count, 2);
  const maintenance = await client.call({ command: "backup_db_maintenance", root, apply: false });
  assert.equal(maintenance.result, "backup_db_maintenance");
  const graph = await client.call({ command: "backup_graph_summary", root });
  assert.ok(graph.file_row_count > 0);
  const scan = await client.call({ command: "project_scan", root });
  assert.ok(scan.files.some((f) => f.path === "src/app.ts"));
  const pruned = await client.call({ command: "checkpoint_prune", root, keep_latest: 1 });
  assert.equal(pruned.pruned_count, 1);
  const retention = await client.call({ command: "retention_apply", root });
  assert.equal(retention.partial_failure, false);

  if (serves("secret_scan_diff")) {
    const diffText = "--- a/k.ts\n+++ b/k.ts\n@@ -0,0 +1 @@\n+const key = \"AKIAIOSFODNN7EXAMPLE\";\n";
    const secrets = await client.call({ command: "secret_scan_diff", diff_text: diffText, path_hint: "k.ts" });
    assert.deepEqual(secrets.findings.map((f) => f.rule_id), ["aws-access-key"]);
  }
  if (serves("ai_enhancement_set")) {
    assert.equal((await client.call({ command: "ai_enhancement_set", root, enabled: true })).enabled, true);
    assert.equal((await client.call({ command: "ai_enhancement_status", root })).enabled, true);
    assert.equal((await client.call({ command: "auto_backup_set", root, enabled: false })).enabled, false);
    assert.equal((await client.call({ command: "auto_backup_status", root })).enabled, false);
    const entry = await client.call({ command: "anchor_set_intent", root, anchor_name: "greeting", intent: "one greeting", aliases: ["hi"] });
    assert.equal(entry.anchor_name, "greeting");
    const meta = await client.call({ command: "anchor_list_meta", root });
    assert.ok("greeting" in meta.meta || Object.keys(meta.meta).length > 0);
    const memory = await client.call({ command: "memory_summary_read", root });
    assert.equal(memory.result, "memory_summary_read");
    const overlap = await client.call({ command: "meaningful_overlap", request_tokens: ["greeting", "polite"], candidate_tokens: ["polite"] });
    assert.equal(overlap.result, "meaningful_overlap");
  }
  return checked.seen;
}
