import assert from "node:assert/strict";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { COMMANDS, EngineClient, EngineError, EngineTimeoutError, EngineTransportError, OneShotTransport } from "../src";
import { runCommands } from "./scenario";
import { enginePath, Project } from "./support";

test("one-shot: every command, its request and its answer matching the schemas", async () => {
  const project = new Project();
  try {
    const seen = await runCommands(new OneShotTransport({ enginePath: enginePath() }), project);
    assert.deepEqual([...seen].sort(), [...COMMANDS].sort());
  } finally {
    project.remove();
  }
});

test("one-shot: a request missing a field is an EngineError with INVALID_JSON naming the field", async () => {
  const transport = new OneShotTransport({ enginePath: enginePath() });
  // Sent past the types on purpose, as a front end with a bug would.
  const answer = await transport.send({ command: "checkpoint_restore", root: "/nowhere" } as never);
  assert.equal(answer.status, "error");
  const client = new EngineClient(transport);
  await assert.rejects(
    client.call({ command: "checkpoint_restore", root: "/nowhere" } as never),
    (e: unknown) => e instanceof EngineError && e.code === "INVALID_JSON" && /missing field `checkpoint_id`/.test(e.message),
  );
});

test("one-shot: an engine that cannot be run is an EngineTransportError", async () => {
  const client = new EngineClient(new OneShotTransport({ enginePath: "/nonexistent/tarnwick_engine" }));
  await assert.rejects(client.call({ command: "engine_info" }), EngineTransportError);
});

test("one-shot: an engine that does not answer in time is an EngineTimeoutError", async () => {
  // Stands in for an engine that never writes its answer.
  const dir = mkdtempSync(join(tmpdir(), "tarnwick-silent-"));
  const silent = join(dir, "silent_engine");
  writeFileSync(silent, "#!/bin/sh\nexec tail -f /dev/null\n");
  chmodSync(silent, 0o755);
  try {
    const client = new EngineClient(new OneShotTransport({ enginePath: silent, timeoutMs: 50 }));
    await assert.rejects(client.call({ command: "engine_info" }), (e: unknown) => e instanceof EngineTimeoutError && e.timeoutMs === 50);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("one-shot: safeRestore previews, keeps the present as a safe_restore checkpoint, then restores", async () => {
  const project = new Project();
  const client = new EngineClient(new OneShotTransport({ enginePath: enginePath() }));
  const root = project.root;
  try {
    const first = await client.call({ command: "checkpoint_create", root, message: "first" });
    assert.ok(first.checkpoint_id !== null);
    project.write("README.md", "# changed\n");
    const outcome = await client.safeRestore(root, first.checkpoint_id, ["README.md"]);
    assert.equal(outcome.preview.summary.replace_count, 1);
    assert.equal(outcome.restoredCount, 1);
    assert.equal(project.read("README.md"), "# demo\n");
    const listed = await client.call({ command: "checkpoint_list", root });
    const safety = listed.checkpoints?.find((c) => c.checkpoint_id === outcome.safety?.checkpoint_id);
    assert.equal(safety?.trigger, "safe_restore");
    assert.equal(safety?.files.find((f) => f.relative_path === "README.md")?.size, "# changed\n".length);
    const nothing = await client.safeRestore(root, first.checkpoint_id, ["README.md"]);
    assert.equal(nothing.safety, null);
  } finally {
    project.remove();
  }
});
