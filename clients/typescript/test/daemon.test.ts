import assert from "node:assert/strict";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createServer, type Server, type Socket } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import {
  DAEMON_COMMANDS,
  DaemonError,
  DaemonTransport,
  EngineClient,
  EngineError,
  EngineTimeoutError,
  EngineTransportError,
  startDaemon,
  type DaemonPayload,
  type DaemonResponseEnvelope,
} from "../src";
import { runCommands } from "./scenario";
import { enginePath, expectValid, Project, validDaemonAnswer, validDaemonEnvelope } from "./support";

/**
 * A transport that checks each answer envelope against the response schema, and each request
 * envelope against the request schema: valid exactly when the daemon could read it.
 */
class CheckedDaemonTransport extends DaemonTransport {
  override async exchange(payload: DaemonPayload): Promise<DaemonResponseEnvelope> {
    const envelope = await super.exchange(payload);
    expectValid(validDaemonAnswer, envelope, `daemon answer to ${payload.command}`);
    const readable = !(envelope.status === "error" && envelope.code === "INVALID_DAEMON_JSON");
    assert.equal(validDaemonEnvelope({ request_id: "x", payload }), readable, `the envelope schema and the daemon disagree on ${JSON.stringify(payload)}`);
    return envelope;
  }
}

test("daemon: every daemon command over one connection, envelopes and answers matching the schemas", async () => {
  const project = new Project();
  const daemon = await startDaemon({ enginePath: enginePath(), root: project.root });
  const transport = new CheckedDaemonTransport({ root: project.root });
  try {
    const seen = await runCommands(transport, project, DAEMON_COMMANDS);
    assert.deepEqual([...seen].sort(), [...DAEMON_COMMANDS].sort());
    assert.match(await transport.engineVersion(), /^\d+\.\d+\.\d+$/);
    const elsewhere = new Project();
    try {
      await assert.rejects(
        transport.send({ command: "checkpoint_list", root: elsewhere.root }),
        (e: unknown) => e instanceof DaemonError && e.code === "DAEMON_ROOT_MISMATCH",
      );
    } finally {
      elsewhere.remove();
    }
    await assert.rejects(
      transport.send({ command: "meaningful_overlap", request_tokens: [], candidate_tokens: [] } as never),
      (e: unknown) => e instanceof DaemonError && e.code === "INVALID_DAEMON_JSON",
    );
    // A failed command is the engine's error answer inside a handled envelope.
    const client = new EngineClient(transport);
    await assert.rejects(
      client.call({ command: "checkpoint_diff", root: project.root, from_checkpoint_id: "a", to_checkpoint_id: "b" }),
      (e: unknown) => e instanceof EngineError && e.code === "CHECKPOINT_DIFF_FAILED",
    );
    await transport.shutdown();
    assert.equal(await daemon.exited, 0);
    assert.equal(existsSync(join(project.root, ".tarnwick", "engine.sock")), false);
  } finally {
    daemon.process.kill("SIGKILL");
    await transport.close();
    project.remove();
  }
});

test("daemon: requests sent together are each answered with their own answer", async () => {
  const project = new Project();
  const daemon = await startDaemon({ enginePath: enginePath(), root: project.root });
  const transport = new DaemonTransport({ root: project.root });
  const client = new EngineClient(transport);
  try {
    const root = project.root;
    const [info, created, listed] = await Promise.all([
      client.call({ command: "engine_info" }),
      client.call({ command: "checkpoint_create", root, message: "together" }),
      client.call({ command: "checkpoint_list", root }),
    ]);
    assert.equal(info.result, "engine_info");
    assert.equal(created.result, "created");
    assert.equal(listed.result, "listed");
  } finally {
    await transport.shutdown().catch(() => undefined);
    daemon.process.kill("SIGKILL");
    project.remove();
  }
});

test("daemon: a restarted daemon is reached again through the same transport", async () => {
  const project = new Project();
  const transport = new DaemonTransport({ root: project.root });
  const client = new EngineClient(transport);
  try {
    const first = await startDaemon({ enginePath: enginePath(), root: project.root });
    assert.equal((await client.call({ command: "engine_info" })).result, "engine_info");
    first.process.kill("SIGTERM");
    await first.exited;
    const second = await startDaemon({ enginePath: enginePath(), root: project.root });
    try {
      assert.equal((await client.call({ command: "engine_info" })).result, "engine_info");
    } finally {
      await transport.shutdown();
      await second.exited;
    }
  } finally {
    project.remove();
  }
});

test("daemon: no daemon at the socket is an EngineTransportError", async () => {
  const project = new Project();
  try {
    const client = new EngineClient(new DaemonTransport({ root: project.root }));
    await assert.rejects(client.call({ command: "engine_info" }), EngineTransportError);
  } finally {
    project.remove();
  }
});

// A stand-in daemon on a socket of its own: `serve` gets each connection and the lines read on it.
interface FakeDaemon {
  path: string;
  server: Server;
  sockets: Set<Socket>;
  connections: () => number;
  dir: string;
}

async function fakeDaemon(serve: (socket: Socket, lines: AsyncIterable<string>) => void | Promise<void>): Promise<FakeDaemon> {
  const dir = mkdtempSync(join(tmpdir(), "tarnwick-fake-"));
  const path = join(dir, "engine.sock");
  let count = 0;
  const sockets = new Set<Socket>();
  const server = createServer((socket) => {
    count += 1;
    sockets.add(socket);
    socket.on("error", () => undefined);
    socket.setEncoding("utf8");
    async function* lines(): AsyncIterable<string> {
      let buffer = "";
      try {
        for await (const chunk of socket) {
          buffer += chunk as string;
          for (let end = buffer.indexOf("\n"); end >= 0; end = buffer.indexOf("\n")) {
            yield buffer.slice(0, end);
            buffer = buffer.slice(end + 1);
          }
        }
      } catch {
        // the connection was cut: no more lines
      }
    }
    void serve(socket, lines());
  });
  await new Promise<void>((resolve) => server.listen(path, resolve));
  return { path, server, sockets, connections: () => count, dir };
}

function answerLine(line: string): string {
  const { request_id } = JSON.parse(line) as { request_id: string };
  return JSON.stringify({ request_id, status: "ok", result: "handled", payload: { status: "ok", result: "engine_info", id: request_id } }) + "\n";
}

async function closeFake(fake: FakeDaemon): Promise<void> {
  for (const socket of fake.sockets) socket.destroy();
  await new Promise<void>((resolve) => fake.server.close(() => resolve()));
  rmSync(fake.dir, { recursive: true, force: true });
}

test("daemon transport: answers are matched to requests by id, over one connection", async () => {
  // Answers the first two requests in reverse order, then each as it comes.
  const fake = await fakeDaemon(async (socket, lines) => {
    const held: string[] = [];
    for await (const line of lines) {
      held.push(line);
      if (held.length === 2) socket.write(answerLine(held[1] ?? "") + answerLine(held[0] ?? ""));
      if (held.length > 2) socket.write(answerLine(line));
    }
  });
  const transport = new DaemonTransport({ root: "/unused", socketPath: fake.path });
  try {
    const [a, b] = await Promise.all([transport.exchange({ command: "engine_version" }), transport.exchange({ command: "engine_version" })]);
    assert.equal((a.status === "ok" && (a.payload as unknown as { id: string }).id), a.request_id);
    assert.equal((b.status === "ok" && (b.payload as unknown as { id: string }).id), b.request_id);
    assert.notEqual(a.request_id, b.request_id);
    await transport.exchange({ command: "engine_version" });
    assert.equal(fake.connections(), 1);
  } finally {
    await transport.close();
    await closeFake(fake);
  }
});

test("daemon transport: a connection the daemon closed is opened again for the next request", async () => {
  const fake = await fakeDaemon(async (socket, lines) => {
    for await (const line of lines) {
      socket.end(answerLine(line)); // one answer per connection, then close it
      return;
    }
  });
  const transport = new DaemonTransport({ root: "/unused", socketPath: fake.path });
  try {
    await transport.exchange({ command: "engine_version" });
    // Sent at once: either the transport already saw the close, or the line goes into the
    // closing connection and is sent again on a new one.
    const again = await transport.exchange({ command: "engine_version" });
    assert.equal(again.status, "ok");
    assert.equal(fake.connections(), 2);
  } finally {
    await transport.close();
    await closeFake(fake);
  }
});

test("daemon transport: a request is sent again once only; a second close is an EngineTransportError", async () => {
  // Reads each request, then cuts the connection without answering it.
  let received = 0;
  const fake = await fakeDaemon(async (socket, lines) => {
    for await (const _line of lines) {
      received += 1;
      socket.destroy();
      return;
    }
  });
  const transport = new DaemonTransport({ root: "/unused", socketPath: fake.path });
  try {
    await assert.rejects(transport.exchange({ command: "engine_version" }), EngineTransportError);
    assert.equal(received, 2);
    assert.equal(fake.connections(), 2);
  } finally {
    await transport.close();
    await closeFake(fake);
  }
});

test("daemon transport: a daemon that does not answer is an EngineTimeoutError", async () => {
  const fake = await fakeDaemon(() => undefined);
  const transport = new DaemonTransport({ root: "/unused", socketPath: fake.path, timeoutMs: 50 });
  try {
    await assert.rejects(transport.exchange({ command: "engine_version" }), EngineTimeoutError);
  } finally {
    await transport.close();
    await closeFake(fake);
  }
});
