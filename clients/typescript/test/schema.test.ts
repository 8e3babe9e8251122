import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { test } from "node:test";

import { COMMANDS, DAEMON_COMMANDS, DAEMON_ERROR_CODES, ERROR_CODES, OneShotTransport, type EngineRequest } from "../src";
import { enginePath, Project, validRequest } from "./support";

interface FieldSchema {
  type?: string | string[];
  [key: string]: unknown;
}
interface CommandSchema {
  properties: Record<string, FieldSchema>;
  required: string[];
}

const requestSchema = JSON.parse(readFileSync(join(resolve(__dirname, "../../../../docs/schema"), "request.schema.json"), "utf8")) as {
  $defs: Record<string, CommandSchema>;
};
const commands = Object.entries(requestSchema.$defs).filter(([name]) => name !== "array_form" && name !== "DaemonEnvelope");

function types(field: FieldSchema): string[] {
  return Array.isArray(field.type) ? field.type : field.type === undefined ? [] : [field.type];
}

function goodValue(field: FieldSchema, root: string): unknown {
  const t = types(field);
  if (t.includes("integer")) return 1;
  if (t.includes("boolean")) return true;
  if (t.includes("array")) return ["a.txt"];
  return root;
}

function wrongValue(field: FieldSchema): unknown {
  return types(field).includes("string") ? 3 : "text";
}

interface Case {
  what: string;
  request: Record<string, unknown>;
}

function cases(root: string): Case[] {
  const out: Case[] = [];
  for (const [name, schema] of commands) {
    const full: Record<string, unknown> = { command: name };
    for (const [field, s] of Object.entries(schema.properties)) if (field !== "command") full[field] = goodValue(s, root);
    out.push({ what: `${name} with every field`, request: full });
    out.push({ what: `${name} with a member no command knows`, request: { ...full, verbose: true } });
    for (const field of Object.keys(schema.properties)) {
      if (field === "command") continue;
      const s = schema.properties[field] ?? {};
      const { [field]: _left, ...without } = full;
      out.push({ what: `${name} without ${field}`, request: without });
      out.push({ what: `${name} with ${field} of the wrong type`, request: { ...full, [field]: wrongValue(s) } });
      out.push({ what: `${name} with ${field} null`, request: { ...full, [field]: null } });
    }
  }
  out.push({ what: "checkpoint_prune keeping -1", request: { command: "checkpoint_prune", root, keep_latest: -1 } });
  out.push({ what: "checkpoint_prune keeping 1.5", request: { command: "checkpoint_prune", root, keep_latest: 1.5 } });
  out.push({ what: "an empty root", request: { command: "checkpoint_list", root: "" } });
  out.push({ what: "a root with a NUL byte", request: { command: "checkpoint_list", root: `${root}\u0000x` } });
  out.push({ what: "a path with a NUL byte", request: { command: "checkpoint_restore_files_preview", root, checkpoint_id: "x", relative_paths: ["a\u0000b"] } });
  out.push({ what: "an unknown command", request: { command: "checkpoint_explode", root } });
  out.push({ what: "no command", request: { root } });
  out.push({ what: "the array form", request: ["checkpoint_restore_suggestions", root, "x", null] as unknown as Record<string, unknown> });
  out.push({ what: "the array form without tool", request: ["memory_summary_read", root] as unknown as Record<string, unknown> });
  out.push({ what: "the array form short of a field", request: ["checkpoint_restore", root] as unknown as Record<string, unknown> });
  return out;
}

test("the request schema and the typed client know the same commands, in the same order", () => {
  assert.deepEqual(commands.map(([name]) => name), [...COMMANDS]);
});

// The answer types are written by hand against the schemas; their runtime lists keep them honest.
test("the typed client's error codes and daemon commands are the schemas' own", () => {
  const responseSchema = JSON.parse(readFileSync(join(resolve(__dirname, "../../../../docs/schema"), "response.schema.json"), "utf8")) as {
    $defs: Record<string, { enum?: string[]; oneOf?: { properties?: { code?: { enum?: string[] } } }[] }>;
  };
  assert.deepEqual([...ERROR_CODES], responseSchema.$defs["ErrorCode"]?.enum);
  const daemonCodes = responseSchema.$defs["DaemonResponseEnvelope"]?.oneOf?.flatMap((shape) => shape.properties?.code?.enum ?? []);
  assert.deepEqual([...DAEMON_ERROR_CODES], daemonCodes);

  const envelope = (requestSchema.$defs as unknown as Record<string, { properties: { payload: { oneOf: { $ref?: string }[] } } }>)["DaemonEnvelope"];
  const served = (envelope?.properties.payload.oneOf ?? []).flatMap((p) => (p.$ref === undefined ? [] : [p.$ref.replace("#/$defs/", "")]));
  assert.deepEqual([...DAEMON_COMMANDS], served);
});

test("the request schema accepts exactly the requests the engine accepts", async () => {
  const project = new Project();
  const engine = new OneShotTransport({ enginePath: enginePath() });
  try {
    let accepted = 0;
    let refused = 0;
    for (const c of cases(project.root)) {
      const answer = await engine.send(c.request as unknown as EngineRequest);
      const engineAccepts = !(answer.status === "error" && answer.code === "INVALID_JSON");
      assert.equal(validRequest(c.request), engineAccepts, `${c.what}: the engine ${engineAccepts ? "accepts" : "refuses"} it (${JSON.stringify(answer).slice(0, 200)})`);
      if (engineAccepts) accepted += 1;
      else refused += 1;
    }
    assert.ok(accepted > 24 && refused > 24);
  } finally {
    project.remove();
  }
});
