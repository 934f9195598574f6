// Types of the Node.js client of quorvane (index.js).
import { Readable } from 'node:stream';

export const BINARY_VARIABLE: 'QUORVANE_BINARY';
export const DEFAULT_TIMEOUT: number;

export interface DumpOptions {
  /** The program; default: $QUORVANE_BINARY, else `quorvane` on PATH. */
  binary?: string;
  /** The whole call, in milliseconds (default 120000). */
  timeout?: number;
  /** The most entry data the call takes, in bytes (default: no limit). */
  maxBytes?: number;
}

export interface ErrorDetails {
  archive: string;
  status?: number | null;
  signal?: NodeJS.Signals | null;
  toolMessage?: string;
}

export class QuorvaneError extends Error {
  constructor(message: string, details: ErrorDetails);
  readonly archive: string;
  readonly status: number | null;
  readonly signal: NodeJS.Signals | null;
  readonly toolMessage: string;
}
export class ProgramNotFoundError extends QuorvaneError {
  readonly path: string;
  readonly code: string;
}
export class StatusError extends QuorvaneError {}
export class MalformedOutputError extends QuorvaneError {
  readonly line: Buffer;
}
export class TimeoutError extends QuorvaneError {
  readonly timeout: number;
}
export class ByteLimitError extends QuorvaneError {
  readonly limit: number;
}
export class EntryDataError extends QuorvaneError {
  readonly entry: DumpedEntry;
  readonly reason: string;
  readonly encrypted: boolean;
}

export class DumpedEntry {
  readonly type: 'F' | 'D' | 'L' | 'S';
  /** Bytes, or -1 when the archive does not say. */
  readonly size: number;
  /** The name's entry key (base64), as `quorvane cat` takes it. */
  readonly key: string;
  /** The name's bytes. */
  readonly name: Buffer;
  error: EntryDataError | null;
  chunks(): AsyncGenerator<Buffer, void, undefined>;
  stream(): Readable;
}

export class Dump implements AsyncIterable<DumpedEntry> {
  constructor(archive: string, options?: DumpOptions);
  readonly archive: string;
  readonly status: number | null;
  readonly signal: NodeJS.Signals | null;
  readonly failed: DumpedEntry[];
  [Symbol.asyncIterator](): AsyncGenerator<DumpedEntry, void, undefined>;
  close(): Promise<void>;
}

export function dump(archive: string, options?: DumpOptions): Dump;

export interface StatOptions {
  /** The program; default: $QUORVANE_BINARY, else `quorvane` on PATH. */
  binary?: string;
  /** The whole call, in milliseconds (default 120000). */
  timeout?: number;
  /** The most output the call takes, in bytes (default: no limit). */
  maxBytes?: number;
}

/** One entry as `quorvane stat` describes it, without its data. */
export interface EntryStat {
  readonly type: 'F' | 'D' | 'L' | 'S';
  /** Bytes, or -1 when the archive does not say. */
  readonly size: number;
  /** The name's entry key (base64), as `quorvane cat` takes it. */
  readonly key: string;
  /** The name's bytes. */
  readonly name: Buffer;
  /** The bytes its data takes in the archive; null for neither ZIP nor RAR. */
  readonly packed: number | null;
  /** 'store', 'deflate', ..., 'method-N'; null for neither ZIP nor RAR. */
  readonly method: string | null;
  readonly encrypted: boolean;
  /** Seconds since the epoch, or null. */
  readonly mtime: number | null;
  /** The permission bits the archive records, or null. */
  readonly mode: number | null;
  /** A link's target, or null. */
  readonly link: Buffer | null;
}

export function statEntries(archive: string, options?: StatOptions): Promise<EntryStat[]>;
