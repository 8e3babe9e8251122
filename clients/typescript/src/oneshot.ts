import { spawn } from "node:child_process";

import { EngineTimeoutError, EngineTransportError } from "./errors";
import type { EngineRequest, EngineResponse } from "./protocol";
import type { Transport } from "./transport";

export interface OneShotOptions {
  /** Path of the tarnwick_engine executable. */
  enginePath: string;
  /** Milliseconds to wait for the answer; the engine is killed after that. Default 10 minutes. */
  timeoutMs?: number;
}

/** One engine process per request: the request on standard input, the answer on standard output. */
export class OneShotTransport implements Transport {
  private readonly enginePath: string;
  private readonly timeoutMs: number;

  constructor(options: OneShotOptions) {
    this.enginePath = options.enginePath;
    this.timeoutMs = options.timeoutMs ?? 600_000;
  }

  send(request: EngineRequest): Promise<EngineResponse> {
    return new Promise((resolve, reject) => {
      const child = spawn(this.enginePath, [], { stdio: ["pipe", "pipe", "pipe"] });
      const out: Buffer[] = [];
      const err: Buffer[] = [];
      let timedOut = false;
      const timer = setTimeout(() => {
        timedOut = true;
        child.kill("SIGKILL");
      }, this.timeoutMs);
      child.stdout.on("data", (chunk: Buffer) => out.push(chunk));
      child.stderr.on("data", (chunk: Buffer) => err.push(chunk));
      child.on("error", (cause) => {
        clearTimeout(timer);
        reject(new EngineTransportError(`cannot run ${this.enginePath}: ${cause.message}`, { cause }));
      });
      child.on("close", (code) => {
        clearTimeout(timer);
        if (timedOut) return reject(new EngineTimeoutError(this.timeoutMs));
        const text = Buffer.concat(out).toString("utf8");
        try {
          const answer = JSON.parse(text) as EngineResponse;
          if (code === 0) return resolve(answer);
        } catch {
          // reported below with what the engine said
        }
        const reason = Buffer.concat(err).toString("utf8").trim();
        reject(new EngineTransportError(`engine exited with status ${code}${reason ? `: ${reason}` : ""}`));
      });
      // The engine reads its input to the end before answering; a failed write shows in its answer.
      child.stdin.on("error", () => undefined);
      child.stdin.end(JSON.stringify(request));
    });
  }

  async close(): Promise<void> {}
}
