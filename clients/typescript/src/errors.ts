import type { DaemonErrorCode, ErrorCode } from "./protocol";

/** The engine answered with its error shape; `code` is the engine's code, `message` its text. */
export class EngineError extends Error {
  override readonly name = "EngineError";
  constructor(
    readonly code: ErrorCode,
    message: string,
  ) {
    super(message);
  }
}

/** The daemon could not handle the line at all (its envelope says "error"). */
export class DaemonError extends Error {
  override readonly name = "DaemonError";
  constructor(
    readonly code: DaemonErrorCode,
    message: string,
  ) {
    super(message);
  }
}

/** No answer came within the time allowed. The request may still have been carried out. */
export class EngineTimeoutError extends Error {
  override readonly name = "EngineTimeoutError";
  constructor(readonly timeoutMs: number) {
    super(`no answer from the engine within ${timeoutMs} ms`);
  }
}

/**
 * The engine could not be reached, stopped, or wrote something that is not an answer (for
 * example a listing cut short by a failure after part of it was sent).
 */
export class EngineTransportError extends Error {
  override readonly name = "EngineTransportError";
  constructor(message: string, options?: { cause?: unknown }) {
    super(message, options);
  }
}
