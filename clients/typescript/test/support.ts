import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";

import Ajv2020, { type ValidateFunction } from "ajv/dist/2020";

/** The engine under test: the executable named by TARNWICK_ENGINE. */
export function enginePath(): string {
  const path = process.env["TARNWICK_ENGINE"];
  if (path === undefined || path === "") throw new Error("set TARNWICK_ENGINE to the built tarnwick_engine");
  return resolve(path);
}

/** A fresh project folder with three source files; removed by `remove`. */
export class Project {
  readonly root: string;
  constructor() {
    this.root = mkdtempSync(join(tmpdir(), "tarnwick-client-"));
    this.write("src/app.ts", 'import { greet } from "./greet";\nconsole.log(greet("world"));\n');
    this.write("src/greet.ts", 'export function greet(name: string) {\n  return "hello " + name;\n}\n');
    this.write("README.md", "# demo\n");
  }
  write(relative: string, content: string): void {
    const path = join(this.root, relative);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, content);
  }
  read(relative: string): string {
    return readFileSync(join(this.root, relative), "utf8");
  }
  remove(): void {
    rmSync(this.root, { recursive: true, force: true });
  }
}

const schemaDir = resolve(__dirname, "../../../../docs/schema");
// strictTuples is a lint on schemas, not a rule of the draft: the array form of memory_summary_read
// may leave its last element (tool) off, so its tuple is 2 to 3 long on purpose.
const ajv = new Ajv2020({ strict: true, strictTuples: false, allowUnionTypes: true, allErrors: true });
const requestSchema = JSON.parse(readFileSync(join(schemaDir, "request.schema.json"), "utf8")) as object;
const responseSchema = JSON.parse(readFileSync(join(schemaDir, "response.schema.json"), "utf8")) as object;
ajv.addSchema(requestSchema, "request");
ajv.addSchema(responseSchema, "response");

function validator(ref: string): ValidateFunction {
  const v = ajv.getSchema(ref);
  if (v === undefined) throw new Error(`no schema ${ref}`);
  return v;
}

export const validRequest = validator("request");
export const validResponse = validator("response");
export const validDaemonEnvelope = validator("request#/$defs/DaemonEnvelope");
export const validDaemonAnswer = validator("response#/$defs/DaemonResponseEnvelope");

/** Fails with the schema's complaints when `value` does not match. */
export function expectValid(validate: ValidateFunction, value: unknown, what: string): void {
  if (!validate(value)) {
    throw new Error(`${what} does not match its schema: ${JSON.stringify(validate.errors?.slice(0, 5))}\n${JSON.stringify(value)}`);
  }
}
