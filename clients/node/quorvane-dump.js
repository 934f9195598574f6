#!/usr/bin/env node
// A minimal reader of `quorvane dump` in Node.js: runs the tool without a
// shell, reads its framing strictly as it streams, and prints one JSON line
// per entry: {"type","size","key","data" (base64, F entries),"error"}.
// Usage: quorvane-dump.js [--binary PATH] ARCHIVE
'use strict';
const { spawn } = require('node:child_process');

const LINE = /^([FDLS])\t(-1|0|[1-9][0-9]*)\t([A-Za-z0-9+/]*={0,2})$/;
const LENGTH = /^[1-9][0-9]{0,4}$/;

function readDump(binary, archive, onEntry, onEnd) {
  const child = spawn(binary, ['dump', archive], { stdio: ['ignore', 'pipe', 'pipe'] });
  let buffer = Buffer.alloc(0), entry = null, need = 0, stderr = '', failed = null;
  const finish = (error) => { entry.error = error; onEntry(entry); entry = null; };
  const parse = () => {
    for (;;) {
      if (need > 0) {
        if (buffer.length < need) return;
        entry.chunks.push(buffer.subarray(0, need));
        buffer = buffer.subarray(need);
        need = 0;
        continue;
      }
      const end = buffer.indexOf(10);
      if (end < 0) return;
      const line = buffer.subarray(0, end).toString('latin1');
      buffer = buffer.subarray(end + 1);
      if (entry === null) {
        const m = LINE.exec(line);
        if (!m) throw new Error(`not an entry line: ${JSON.stringify(line)}`);
        entry = { type: m[1], size: Number(m[2]), key: m[3], chunks: [], error: null };
        if (entry.type !== 'F') finish(null);
      } else if (line === '0') {
        finish(null);
      } else if (line.startsWith('!')) {
        finish(Buffer.from(line.slice(1), 'latin1').toString('utf8'));
      } else if (LENGTH.test(line) && Number(line) <= 65536) {
        need = Number(line);
      } else {
        throw new Error(`not a chunk length or closing line: ${JSON.stringify(line)}`);
      }
    }
  };
  child.stdout.on('data', (data) => {
    buffer = buffer.length ? Buffer.concat([buffer, data]) : data;
    try { parse(); } catch (error) { failed = failed || error; child.kill(); }
  });
  child.stderr.on('data', (data) => { stderr += data.toString('utf8'); });
  child.on('error', (error) => { failed = failed || error; });
  child.on('close', (status, signal) => {
    // 0: every entry whole; 9: every entry, some with an error of its own.
    if (!failed && (buffer.length || entry)) failed = new Error('output ends inside an entry');
    if (!failed && status !== 0 && status !== 9)
      failed = new Error(`quorvane dump: status ${status ?? signal}: ${stderr.trim()}`);
    onEnd(failed, status);
  });
}

if (require.main === module) {
  const args = process.argv.slice(2);
  const binary = args[0] === '--binary' ? args.splice(0, 2)[1] : 'quorvane';
  readDump(binary, args[0], (e) => {
    const data = e.type === 'F' ? Buffer.concat(e.chunks).toString('base64') : null;
    process.stdout.write(JSON.stringify({ type: e.type, size: e.size, key: e.key, data, error: e.error }) + '\n');
  }, (error, status) => {
    if (error) { process.stderr.write(`${error.message}\n`); process.exitCode = 1; } else process.exitCode = status;
  });
}

module.exports = { readDump };
