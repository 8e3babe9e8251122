import type { EngineRequest, EngineResponse } from "./protocol";

/** Carries one request to the engine and brings back its answer line, parsed. */
export interface Transport {
  send(request: EngineRequest): Promise<EngineResponse>;
  close(): Promise<void>;
}
