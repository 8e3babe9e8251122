import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, watch } from "node:fs";
import { createConnection, type Socket } from "node:net";
import { join } from "node:path";

import { DaemonError, EngineTimeoutError, EngineTransportError } from "./errors";
import type { DaemonPayload, DaemonResponseEnvelope, EngineRequest, EngineResponse } from "./protocol";
import type { Transport } from "./transport";

export interface DaemonTransportOptions {
  /** The project root the daemon serves. */
  root: string;
  /** The daemon's socket; `<root>/.tarnwick/engine.sock` when left out. */
  socketPath?: string;
  /** Milliseconds to wait for each answer. Default 10 minutes. */
  timeoutMs?: number;
}

interface Pending {
  id: string;
  payload: DaemonPayload;
  resent: boolean;
  resolve: (envelope: DaemonResponseEnvelope) => void;
  reject: (error: Error) => void;
  timer: NodeJS.Timeout;
}

/**
 * Requests over the daemon's Unix socket. One connection is kept and reused. Each request
 * carries its own id and its answer is matched to it, so requests may be sent without waiting
 * for earlier answers (the daemon answers them in order).
 *
 * A closed connection is opened once more: a request sent when the daemon had closed the
 * connection (it was restarted, say), or still unanswered when it closed, is sent once again
 * on a new connection; a second failure is reported. Every daemon command can be repeated
 * without harm (a repeated checkpoint_create answers "no_changes"). After a timeout the
 * connection is dropped, since a late answer would otherwise stand in front of the next one.
 */
export class DaemonTransport implements Transport {
  readonly socketPath: string;
  private readonly timeoutMs: number;
  private socket: Socket | null = null;
  private connecting: Promise<Socket> | null = null;
  private buffer = "";
  private readonly pending = new Map<string, Pending>();
  private nextId = 1;

  constructor(options: DaemonTransportOptions) {
    this.socketPath = options.socketPath ?? join(options.root, ".tarnwick", "engine.sock");
    this.timeoutMs = options.timeoutMs ?? 600_000;
  }

  /** Sends one request and gives back the engine's answer (which may be its error answer). */
  async send(request: EngineRequest): Promise<EngineResponse> {
    const envelope = await this.exchange(request as DaemonPayload);
    if (envelope.status === "error") throw new DaemonError(envelope.code, envelope.message);
    if (envelope.payload === null) throw new EngineTransportError(`the daemon answered "${envelope.result}" without an answer`);
    return envelope.payload;
  }

  /** The daemon's version text. */
  async engineVersion(): Promise<string> {
    const envelope = await this.exchange({ command: "engine_version" });
    if (envelope.status === "error") throw new DaemonError(envelope.code, envelope.message);
    const payload = envelope.payload;
    if (payload === null || payload.status !== "ok" || !("message" in payload) || typeof payload.message !== "string") {
      throw new EngineTransportError("the daemon's version answer holds no version");
    }
    return payload.message;
  }

  /** Asks the daemon to stop; it answers first, then removes its socket and pid file. */
  async shutdown(): Promise<void> {
    const envelope = await this.exchange({ command: "shutdown" });
    if (envelope.status === "error") throw new DaemonError(envelope.code, envelope.message);
    await this.close();
  }

  /** Sends any envelope payload and gives back the daemon's answer envelope. */
  exchange(payload: DaemonPayload): Promise<DaemonResponseEnvelope> {
    return new Promise<DaemonResponseEnvelope>((resolve, reject) => {
      const id = String(this.nextId++);
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new EngineTimeoutError(this.timeoutMs));
        this.drop(new EngineTransportError("the connection was dropped after another request timed out"));
      }, this.timeoutMs);
      const entry: Pending = { id, payload, resent: false, resolve, reject, timer };
      this.pending.set(id, entry);
      this.write(entry);
    });
  }

  private write(entry: Pending): void {
    this.connection().then(
      (socket) => {
        if (this.pending.get(entry.id) !== entry) return;  // timed out or dropped meanwhile
        socket.write(JSON.stringify({ request_id: entry.id, payload: entry.payload }) + "\n");
      },
      (error: Error) => this.settle(entry, error),
    );
  }

  private settle(entry: Pending, error: Error): void {
    if (this.pending.get(entry.id) !== entry) return;
    this.pending.delete(entry.id);
    clearTimeout(entry.timer);
    entry.reject(error);
  }

  /** Ends the connection; requests still waiting fail with an EngineTransportError. */
  async close(): Promise<void> {
    const socket = this.socket;
    this.drop(new EngineTransportError("the transport was closed"), false);
    socket?.end();
  }

  private connection(): Promise<Socket> {
    if (this.socket !== null && !this.socket.destroyed && !this.socket.readableEnded) return Promise.resolve(this.socket);
    // Requests sent while the connection is being made share it.
    this.connecting ??= this.connect().finally(() => {
      this.connecting = null;
    });
    return this.connecting;
  }

  private connect(): Promise<Socket> {
    return new Promise<Socket>((resolve, reject) => {
      const socket = createConnection(this.socketPath);
      socket.setEncoding("utf8");
      socket.once("connect", () => {
        socket.removeAllListeners("error");
        socket.on("error", (cause) => this.lost(socket, new EngineTransportError(`daemon connection failed: ${cause.message}`, { cause })));
        socket.on("close", () => this.lost(socket, new EngineTransportError("the daemon closed the connection")));
        socket.on("data", (chunk: string) => this.receive(chunk));
        this.socket = socket;
        this.buffer = "";
        resolve(socket);
      });
      socket.once("error", (cause) =>
        reject(new EngineTransportError(`cannot connect to the daemon at ${this.socketPath}: ${cause.message}`, { cause })),
      );
    });
  }

  private receive(chunk: string): void {
    this.buffer += chunk;
    for (let end = this.buffer.indexOf("\n"); end >= 0; end = this.buffer.indexOf("\n")) {
      const line = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + 1);
      let envelope: DaemonResponseEnvelope;
      try {
        envelope = JSON.parse(line) as DaemonResponseEnvelope;
      } catch (cause) {
        this.drop(new EngineTransportError("the daemon wrote a line that is not JSON", { cause }));
        return;
      }
      // A line the daemon could not read as an envelope is answered with an empty id; answers
      // come in order, so it belongs to the oldest request still waiting.
      const entry = this.pending.get(envelope.request_id) ?? (envelope.request_id === "" ? this.pending.values().next().value : undefined);
      if (entry === undefined) continue;
      this.pending.delete(entry.id);
      clearTimeout(entry.timer);
      entry.resolve(envelope);
    }
  }

  // The daemon closed the connection: what it left unanswered goes once more on a new one.
  private lost(socket: Socket, error: Error): void {
    if (this.socket !== socket) return;
    this.socket = null;
    this.connecting = null;
    this.buffer = "";
    socket.destroy();
    for (const entry of [...this.pending.values()]) {
      if (entry.resent) {
        this.settle(entry, error);
      } else {
        entry.resent = true;
        this.write(entry);
      }
    }
  }

  private drop(error: Error, destroy = true): void {
    const socket = this.socket;
    this.socket = null;
    this.connecting = null;
    this.buffer = "";
    for (const entry of this.pending.values()) {
      clearTimeout(entry.timer);
      entry.reject(error);
    }
    this.pending.clear();
    if (destroy) socket?.destroy();
  }
}

export interface StartDaemonOptions {
  enginePath: string;
  root: string;
  /** Seconds without a connection after which the daemon stops by itself (the engine's default is 300). */
  idleTimeoutSeconds?: number;
}

export interface RunningDaemon {
  readonly process: ChildProcess;
  /** Resolves with the exit status once the daemon has stopped. */
  readonly exited: Promise<number | null>;
}

/** Starts `tarnwick_engine --daemon --root <root>` and resolves once it accepts connections. */
export function startDaemon(options: StartDaemonOptions): Promise<RunningDaemon> {
  const metadata = join(options.root, ".tarnwick");
  mkdirSync(metadata, { recursive: true });
  const pidPath = join(metadata, "engine.pid");
  const env = { ...process.env };
  if (options.idleTimeoutSeconds !== undefined) env["TARNWICK_ENGINE_IDLE_TIMEOUT_SECONDS"] = String(options.idleTimeoutSeconds);
  return new Promise<RunningDaemon>((resolve, reject) => {
    // The pid file is written once the socket is bound and listening.
    const watcher = watch(metadata, () => check());
    const child = spawn(options.enginePath, ["--daemon", "--root", options.root], { stdio: ["ignore", "ignore", "pipe"], env });
    const stderr: Buffer[] = [];
    child.stderr?.on("data", (chunk: Buffer) => stderr.push(chunk));
    const exited = new Promise<number | null>((done) => child.once("exit", (code) => done(code)));
    let settled = false;
    // A pid file left by an earlier daemon names another process.
    const check = (): void => {
      if (settled || !existsSync(pidPath)) return;
      let pid = "";
      try {
        pid = readFileSync(pidPath, "utf8").trim();
      } catch {
        return; // removed again meanwhile: a later event tells
      }
      if (pid !== String(child.pid)) return;
      settled = true;
      watcher.close();
      resolve({ process: child, exited });
    };
    child.once("error", (cause) => {
      if (settled) return;
      settled = true;
      watcher.close();
      reject(new EngineTransportError(`cannot run ${options.enginePath}: ${cause.message}`, { cause }));
    });
    void exited.then((code) => {
      if (settled) return;
      settled = true;
      watcher.close();
      reject(new EngineTransportError(`the daemon stopped with status ${code}: ${Buffer.concat(stderr).toString("utf8").trim()}`));
    });
  });
}
