'use strict';
// The Node.js client of quorvane: runs `quorvane dump` without a shell and
// hands out every entry, and every chunk of its data, as it arrives; runs
// `quorvane stat` and returns every entry's description.
//
//   const { dump } = require('quorvane');
//   for await (const entry of dump('upload.zip', { timeout: 30000 })) {
//     if (entry.type === 'F')
//       for await (const chunk of entry.chunks()) scan(entry.name, chunk);
//   }
//
// Nothing is read from the tool before the caller asks for it: a caller that
// takes its time leaves the tool waiting on a full pipe (backpressure), so
// memory stays bounded whatever the archive holds. Every failure is a
// QuorvaneError subclass whose message names the archive.
const { spawn } = require('node:child_process');
const { Readable } = require('node:stream');

const BINARY_VARIABLE = 'QUORVANE_BINARY';
const DEFAULT_TIMEOUT = 120000; // milliseconds; the tool itself stops at 75 s of CPU time
const CHUNK_MAX = 65536;
// The longest line taken: a listing line for a name of 65535 bytes is some
// 87 KiB; a longer line is malformed output, never a reason to buffer more.
const LINE_MAX = 1 << 20;
const STDERR_MAX = 65536; // the tool writes one line; more is cut off
const READ_FAILED = 'archive read failed: ';
const ENCRYPTED_ENTRY = 'entry is encrypted';
const EMPTY = Buffer.alloc(0);

const ENTRY_LINE = /^([FDLS])\t(-1|0|[1-9][0-9]{0,18})\t((?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?)$/;
const CHUNK_LENGTH = /^[1-9][0-9]{0,4}$/;

// ---- errors ----------------------------------------------------------------

// Base class. `archive` is the archive's path as given, `status` the exit
// status (null when the tool did not end with one), `signal` the signal
// that ended it (or null), `toolMessage` its line on standard error ('' when
// it wrote none).
class QuorvaneError extends Error {
  constructor(message, details) {
    super(`${details.archive}: ${message}`);
    this.name = new.target.name;
    this.archive = details.archive;
    this.status = details.status ?? null;
    this.signal = details.signal ?? null;
    this.toolMessage = details.toolMessage ?? '';
  }
}

// The program could not be started (`path` does not exist or cannot run).
class ProgramNotFoundError extends QuorvaneError {
  constructor(message, details) { super(message, details); this.path = details.path; this.code = details.code; }
}

// The tool ended with a status that says the walk failed (anything but 0
// and 9), or was ended by a signal (SIGXCPU: its CPU limit; SIGSYS: its
// system-call filter).
class StatusError extends QuorvaneError {}

// The output does not follow the framing, or stops inside it. `line` is
// the offending line (a Buffer, empty when the output just stopped).
class MalformedOutputError extends QuorvaneError {
  constructor(message, details) { super(message, details); this.line = details.line ?? EMPTY; }
}

// The whole call took longer than `timeout` milliseconds; the tool was killed.
class TimeoutError extends QuorvaneError {
  constructor(message, details) { super(message, details); this.timeout = details.timeout; }
}

// The entries' data went past `limit` bytes (maxBytes); the tool was killed.
class ByteLimitError extends QuorvaneError {
  constructor(message, details) { super(message, details); this.limit = details.limit; }
}

// The data of one entry could not be read (damaged, encrypted, cut short):
// what came before is partial. The walk goes on with the next entry.
// `entry` is the entry, `reason` the tool's text for it and `encrypted`
// whether that text says the entry is encrypted.
class EntryDataError extends QuorvaneError {
  constructor(message, details) {
    super(message, details);
    this.entry = details.entry;
    this.reason = details.reason;
    this.encrypted = details.reason === ENCRYPTED_ENTRY;
  }
}

// ---- the dump -----------------------------------------------------------------

// One entry of a dump: its listing line (type, size: -1 when not given,
// key, name: the key's bytes) and, for a regular file ('F'), its data
// through chunks() or stream(), which must be read before the next entry
// is asked for: data left unread is skipped. `error` is set once its data
// has failed.
class DumpedEntry {
  constructor(dumpRun, type, size, key) {
    this.type = type;
    this.size = size;
    this.key = key;
    this.name = Buffer.from(key, 'base64');
    this.error = null;
    this.received = 0; // data bytes taken from the tool
    this.done = type !== 'F'; // its closing line has been read
    this.skipped = false;
    Object.defineProperty(this, 'run', { value: dumpRun });
  }

  // The data as it arrives, in Buffers of at most 65536 bytes; throws the
  // entry's EntryDataError after the data that came before the failure.
  async *chunks() {
    for (;;) {
      const chunk = await this.run.dataChunk(this);
      if (chunk === null) return;
      yield chunk;
    }
  }

  // The data as a Readable stream (for stream.pipeline); it reads from the
  // tool only as fast as it is consumed.
  stream() {
    return Readable.from(this.chunks(), { objectMode: false });
  }
}

class DumpRun {
  constructor(archive, options) {
    this.archive = String(archive);
    this.binary = options.binary ?? (process.env[BINARY_VARIABLE] || 'quorvane');
    this.timeout = options.timeout ?? DEFAULT_TIMEOUT;
    this.maxBytes = options.maxBytes ?? Infinity;
    if (!(this.timeout > 0)) throw new RangeError('timeout must be a positive number of milliseconds');
    if (!(this.maxBytes >= 0)) throw new RangeError('maxBytes must be a number of bytes');
    this.status = null;
    this.signal = null;
    this.failed = [];
    this.current = null;
    this.dataBytes = 0;
    this.stopped = null; // the error that ended the run early (timeout, limit)
    this.started = false;
    this.block = EMPTY;
    this.pos = 0;
    this.ended = false;
    this.stderr = [];
    this.stderrLength = 0;
    this.spawnError = null;
    this.child = spawn(this.binary, ['dump', this.archive], { stdio: ['ignore', 'pipe', 'pipe'], shell: false });
    this.exited = new Promise((resolve) => this.child.on('close', (status, signal) => resolve({ status, signal })));
    this.child.on('error', (error) => { this.spawnError = this.spawnError || error; });
    this.child.stderr.on('data', (data) => {
      if (this.stderrLength < STDERR_MAX) this.stderr.push(data.subarray(0, STDERR_MAX - this.stderrLength));
      this.stderrLength += data.length;
    });
    this.output = this.child.stdout[Symbol.asyncIterator]();
    this.timer = setTimeout(() => {
      this.stop(new TimeoutError(`no result within ${this.timeout} ms`, { archive: this.archive, timeout: this.timeout }));
    }, this.timeout);
  }

  details(extra) { return { archive: this.archive, status: this.status, signal: this.signal, ...extra }; }

  // Ends the run early: the tool is killed, and `error` is what every later
  // read throws.
  stop(error) {
    if (this.stopped === null) this.stopped = error;
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
  }

  // Stops the tool if it still runs, and waits until it has ended.
  async close() {
    clearTimeout(this.timer);
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    await this.output.return();
    const { status, signal } = await this.exited;
    if (this.spawnError === null && this.status === null && this.signal === null) {
      this.status = status;
      this.signal = signal;
    }
  }

  // -- the tool's output, read only when asked for --

  async read() {
    if (this.stopped) throw this.stopped;
    if (this.ended) return null;
    const { value, done } = await this.output.next();
    if (this.stopped) throw this.stopped;
    if (done) { this.ended = true; return null; }
    return value;
  }

  // The next line without its line break; null when the output ends first
  // (what it ends with is then the unread rest).
  async line() {
    let end = this.block.indexOf(10, this.pos);
    if (end >= 0) {
      const line = this.block.subarray(this.pos, end);
      this.pos = end + 1;
      return line;
    }
    const parts = [this.block.subarray(this.pos)];
    let length = parts[0].length;
    for (;;) {
      const block = await this.read();
      if (block === null) {
        this.block = Buffer.concat(parts);
        this.pos = 0;
        return null;
      }
      end = block.indexOf(10);
      if (end >= 0) {
        parts.push(block.subarray(0, end));
        this.block = block;
        this.pos = end + 1;
        return Buffer.concat(parts);
      }
      parts.push(block);
      length += block.length;
      if (length > LINE_MAX) throw await this.malformed('a line longer than any the tool writes', Buffer.concat(parts).subarray(0, 200));
    }
  }

  // The next `n` bytes; null when the output ends first.
  async bytes(n) {
    if (this.pos + n <= this.block.length) {
      const data = this.block.subarray(this.pos, this.pos + n);
      this.pos += n;
      return data;
    }
    const parts = [this.block.subarray(this.pos)];
    let have = parts[0].length;
    while (have < n) {
      const block = await this.read();
      if (block === null) return null;
      const take = Math.min(n - have, block.length);
      parts.push(block.subarray(0, take));
      have += take;
      this.block = block;
      this.pos = take;
    }
    return Buffer.concat(parts, n);
  }

  // The tool's status once it has ended; a start that failed is thrown here.
  async wait() {
    const { status, signal } = await this.exited;
    clearTimeout(this.timer);
    if (this.spawnError) {
      const error = this.spawnError;
      const path = this.binary;
      throw new ProgramNotFoundError(
        `cannot run the quorvane program ${JSON.stringify(path)}: ${error.code} (name it with the binary option or ${BINARY_VARIABLE})`,
        { archive: this.archive, path, code: error.code });
    }
    this.status = status;
    this.signal = signal;
    return { status, signal };
  }

  toolMessage() { return Buffer.concat(this.stderr).toString('utf8').replace(/\n$/, ''); }

  statusError() {
    const toolMessage = this.toolMessage();
    const what = this.signal !== null ? `killed by ${this.signal}` : `status ${this.status}`;
    return new StatusError(toolMessage ? `${toolMessage} (${what})` : `quorvane dump ended with ${what}`,
      this.details({ toolMessage }));
  }

  // The error for output that breaks the framing. Output that merely stops
  // short is the tool's failure when its status says one.
  async malformed(what, line) {
    if (this.ended) {
      const { status } = await this.wait();
      if (status !== 0 && status !== 9) return this.statusError();
    }
    this.stop(null);
    const shown = JSON.stringify(line.subarray(0, 200).toString('latin1'));
    return new MalformedOutputError(`dump output: ${what}: ${shown}`, this.details({ line: Buffer.from(line) }));
  }

  // -- the framing --

  // The next chunk of `entry`'s data, or null after its closing line
  // (`skipping`: for the dump itself, moving past data left unread).
  async dataChunk(entry, skipping = false) {
    if (this.stopped) throw this.stopped;
    if (entry.skipped && !skipping) throw new Error('the dump has moved past this entry\'s data');
    if (entry.done) {
      if (entry.error) throw entry.error;
      return null;
    }
    if (entry !== this.current) throw new Error('the dump has moved past this entry\'s data');
    const line = await this.line();
    if (line === null) throw await this.malformed(`output ends inside the data of ${JSON.stringify(entry.key)}`, EMPTY);
    if (line.length === 1 && line[0] === 0x30) {
      this.current = null;
      entry.done = true;
      if (entry.size >= 0 && entry.received !== entry.size)
        throw await this.malformed(`${entry.received} bytes of data for an entry of ${entry.size}`, line);
      return null;
    }
    if (line[0] === 0x21) { // "!": the entry's data failed
      this.current = null;
      entry.done = true;
      const reason = line.subarray(1).toString('utf8');
      entry.error = new EntryDataError(`${entry.name.toString('utf8')}: ${READ_FAILED}${reason}`,
        { archive: this.archive, entry, reason, toolMessage: READ_FAILED + reason });
      this.failed.push(entry);
      throw entry.error;
    }
    const text = line.toString('latin1');
    if (!CHUNK_LENGTH.test(text) || Number(text) > CHUNK_MAX) throw await this.malformed('not a chunk length or closing line', line);
    const n = Number(text);
    const data = await this.bytes(n);
    if (data === null) throw await this.malformed(`output ends inside a chunk of ${JSON.stringify(entry.key)}`, line);
    entry.received += n;
    if (entry.size >= 0 && entry.received > entry.size) throw await this.malformed(`more data than the ${entry.size} bytes declared`, line);
    this.dataBytes += n;
    if (this.dataBytes > this.maxBytes) {
      this.stop(new ByteLimitError(`more than ${this.maxBytes} bytes of entry data`, { archive: this.archive, limit: this.maxBytes }));
      throw this.stopped;
    }
    return data;
  }

  // Reads the rest of `entry`'s data, discarding it; an entry that loses
  // data so is `skipped`, and reading it afterwards throws.
  async skip(entry) {
    while (!entry.done) {
      try {
        if (await this.dataChunk(entry, true) !== null) entry.skipped = true;
      } catch (error) {
        if (!(error instanceof EntryDataError)) throw error;
      }
    }
  }

  async *entries() {
    let finished = false;
    try {
      for (;;) {
        if (this.current !== null) await this.skip(this.current);
        if (this.stopped) throw this.stopped;
        const line = await this.line();
        if (line === null) {
          if (this.pos < this.block.length) throw await this.malformed('output ends inside a listing line', this.block.subarray(this.pos));
          break;
        }
        const m = ENTRY_LINE.exec(line.toString('latin1'));
        if (m === null || Buffer.from(m[3], 'base64').toString('base64') !== m[3]) throw await this.malformed('not a listing line', line);
        const entry = new DumpedEntry(this, m[1], Number(m[2]), m[3]);
        if (entry.type === 'F') this.current = entry;
        yield entry;
      }
      const { status } = await this.wait();
      finished = true;
      if (status !== 0 && status !== 9) throw this.statusError();
      if ((status === 9) !== (this.failed.length > 0))
        throw new MalformedOutputError(`status ${status} after ${this.failed.length} entries whose data failed`, this.details({}));
    } finally {
      if (!finished) await this.close();
    }
  }
}

// A run of `quorvane dump ARCHIVE`, to iterate over once with `for await`:
// each DumpedEntry in archive order, as it comes. Leaving the loop early
// (break, an exception) kills the tool. When the walk is over the status
// decides: 0 (every entry whole) and 9 (some entries' data failed; those
// entries threw EntryDataError when read, and are in `failed`) end the loop;
// any other status throws StatusError after the entries before it.
//
// options.binary: the program (default: $QUORVANE_BINARY, else `quorvane`
//   on PATH, read when dump() is called);
// options.timeout: the whole call, the caller's own time included, in
//   milliseconds (default 120000): then the tool is killed and TimeoutError
//   thrown;
// options.maxBytes: the most entry data the call takes, skipped data
//   included (default: no limit): past it the tool is killed and
//   ByteLimitError thrown.
class Dump {
  constructor(archive, options = {}) {
    Object.defineProperty(this, 'run', { value: new DumpRun(archive, options) });
  }

  get archive() { return this.run.archive; }
  get status() { return this.run.status; }
  get signal() { return this.run.signal; }
  get failed() { return this.run.failed; }

  [Symbol.asyncIterator]() {
    if (this.run.started) throw new Error('a dump can be iterated once');
    this.run.started = true;
    return this.run.entries();
  }

  // Stops the tool if it still runs; resolves once it has ended.
  close() { return this.run.close(); }
}

function dump(archive, options) {
  return new Dump(archive, options);
}

// ---- stat ---------------------------------------------------------------------

const STAT_KEYS = ['key', 'type', 'size', 'packed', 'method', 'encrypted', 'mtime', 'mode', 'link'];
const KEY = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
const METHOD = /^[a-z][a-z0-9]*(?:-[0-9]{1,5})?$/;
const MODE_BITS = 0o7777;

const isKey = (value) => typeof value === 'string' && KEY.test(value) &&
  Buffer.from(value, 'base64').toString('base64') === value;
const isInteger = (value, low) => Number.isInteger(value) && value >= low;
const orNull = (value, test) => value === null || test(value);

// One `stat` line as an entry's description, or null when it is not one:
// plain ASCII, a JSON object with exactly the keys in their order, each
// value of its type.
function parseStatLine(line) {
  if (line.some((byte) => byte >= 0x80)) return null;
  let v;
  try { v = JSON.parse(line.toString('latin1')); } catch { return null; }
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return null;
  const keys = Object.keys(v);
  if (keys.length !== STAT_KEYS.length || keys.some((k, i) => k !== STAT_KEYS[i])) return null;
  const valid = isKey(v.key) && ['F', 'D', 'L', 'S'].includes(v.type) && isInteger(v.size, -1) &&
    orNull(v.packed, (n) => isInteger(n, 0)) &&
    orNull(v.method, (m) => typeof m === 'string' && METHOD.test(m)) &&
    typeof v.encrypted === 'boolean' && orNull(v.mtime, (n) => Number.isInteger(n)) &&
    orNull(v.mode, (n) => isInteger(n, 0) && n <= MODE_BITS) && orNull(v.link, isKey);
  if (!valid) return null;
  return {
    type: v.type, size: v.size, key: v.key, name: Buffer.from(v.key, 'base64'),
    packed: v.packed, method: v.method, encrypted: v.encrypted, mtime: v.mtime, mode: v.mode,
    link: v.link === null ? null : Buffer.from(v.link, 'base64'),
  };
}

// Runs `quorvane stat ARCHIVE` and resolves to every entry's description,
// in archive order, once the tool has exited 0: { type, size, key, name
// (Buffer), packed, method, encrypted, mtime, mode, link (Buffer) }, null
// where the archive records nothing. No entry's data is read.
//
// options.binary and options.timeout: as for dump(); options.maxBytes: the
//   most output the call takes (default: no limit): past it the tool is
//   killed and ByteLimitError thrown. A failure status throws StatusError,
//   a line that is not a description MalformedOutputError.
function statEntries(archive, options = {}) {
  const where = String(archive);
  const binary = options.binary ?? (process.env[BINARY_VARIABLE] || 'quorvane');
  const timeout = options.timeout ?? DEFAULT_TIMEOUT;
  const maxBytes = options.maxBytes ?? Infinity;
  if (!(timeout > 0)) throw new RangeError('timeout must be a positive number of milliseconds');
  if (!(maxBytes >= 0)) throw new RangeError('maxBytes must be a number of bytes');
  return new Promise((resolve, reject) => {
    const stdout = [];
    const stderr = [];
    let stdoutLength = 0;
    let stderrLength = 0;
    let stopped = null;
    let spawnError = null;
    const child = spawn(binary, ['stat', where], { stdio: ['ignore', 'pipe', 'pipe'], shell: false });
    const stop = (error) => {
      if (stopped === null) stopped = error;
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    };
    const timer = setTimeout(() => {
      stop(new TimeoutError(`no result within ${timeout} ms`, { archive: where, timeout }));
    }, timeout);
    child.on('error', (error) => { spawnError = spawnError || error; });
    child.stdout.on('data', (data) => {
      if (stopped !== null) return;
      stdoutLength += data.length;
      if (stdoutLength > maxBytes) {
        stop(new ByteLimitError(`more than ${maxBytes} bytes of output`, { archive: where, limit: maxBytes }));
        return;
      }
      stdout.push(data);
    });
    child.stderr.on('data', (data) => {
      if (stderrLength < STDERR_MAX) stderr.push(data.subarray(0, STDERR_MAX - stderrLength));
      stderrLength += data.length;
    });
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      if (spawnError !== null) {
        reject(new ProgramNotFoundError(
          `cannot run the quorvane program ${JSON.stringify(binary)}: ${spawnError.code} (name it with the binary option or ${BINARY_VARIABLE})`,
          { archive: where, path: binary, code: spawnError.code }));
        return;
      }
      if (stopped !== null) { reject(stopped); return; }
      const details = (extra) => ({ archive: where, status, signal, ...extra });
      if (status !== 0) {
        const toolMessage = Buffer.concat(stderr).toString('utf8').replace(/\n$/, '');
        const what = signal !== null ? `killed by ${signal}` : `status ${status}`;
        reject(new StatusError(toolMessage ? `${toolMessage} (${what})` : `quorvane stat ended with ${what}`,
          details({ toolMessage })));
        return;
      }
      const data = Buffer.concat(stdout);
      const malformed = (what, line) => new MalformedOutputError(
        `stat output: ${what}: ${JSON.stringify(line.subarray(0, 200).toString('latin1'))}`, details({ line: Buffer.from(line) }));
      if (data.length > 0 && data[data.length - 1] !== 10) {
        reject(malformed('output ends inside a line', data.subarray(data.lastIndexOf(10) + 1)));
        return;
      }
      const entries = [];
      for (let at = 0; at < data.length;) {
        const end = data.indexOf(10, at);
        const line = data.subarray(at, end);
        const entry = line.length <= LINE_MAX ? parseStatLine(line) : null;
        if (entry === null) { reject(malformed('not a stat line', line)); return; }
        entries.push(entry);
        at = end + 1;
      }
      resolve(entries);
    });
  });
}

module.exports = {
  dump, Dump, DumpedEntry, statEntries,
  QuorvaneError, ProgramNotFoundError, StatusError, MalformedOutputError, TimeoutError,
  ByteLimitError, EntryDataError,
  BINARY_VARIABLE, DEFAULT_TIMEOUT,
};
