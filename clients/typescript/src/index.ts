export * from "./protocol";
export * from "./errors";
export type { Transport } from "./transport";
export { OneShotTransport, type OneShotOptions } from "./oneshot";
export { DaemonTransport, startDaemon, type DaemonTransportOptions, type RunningDaemon, type StartDaemonOptions } from "./daemon";
export { EngineClient, type SafeRestoreOutcome } from "./client";
