#!/usr/bin/env node
// Prints one JSON line per entry of an archive, from `quorvane dump`:
// {"type","size","key","data" (base64; null but for F entries),"error"}.
// Each entry's data is written as it comes, never held whole.
// Usage: quorvane-dump.js [--binary PATH] [--timeout MS] [--max-bytes N] ARCHIVE
// Exit status: the tool's (0, or 9 when some entry's data failed: its
// "error" says why), or 1 with a message when the dump failed.
'use strict';
const { once } = require('node:events');
const { dump, EntryDataError } = require('./index.js');

const EMPTY = Buffer.alloc(0);

async function write(text) {
  if (!process.stdout.write(text)) await once(process.stdout, 'drain');
}

async function printEntry(entry) {
  await write(`{"type":"${entry.type}","size":${entry.size},"key":"${entry.key}","data":`);
  let error = null;
  if (entry.type !== 'F') {
    await write('null');
  } else {
    // base64 in groups of three bytes, so that the pieces join up.
    await write('"');
    let carry = EMPTY;
    try {
      for await (const chunk of entry.chunks()) {
        const all = carry.length ? Buffer.concat([carry, chunk]) : chunk;
        const whole = all.length - (all.length % 3);
        await write(all.subarray(0, whole).toString('base64'));
        carry = all.subarray(whole);
      }
    } catch (failure) {
      if (!(failure instanceof EntryDataError)) throw failure;
      error = failure.reason;
    }
    await write(`${carry.toString('base64')}"`);
  }
  await write(`,"error":${JSON.stringify(error)}}\n`);
}

async function main(args) {
  const options = {};
  const flags = { '--binary': ['binary', String], '--timeout': ['timeout', Number], '--max-bytes': ['maxBytes', Number] };
  while (args.length > 1 && flags[args[0]]) {
    const [name, type] = flags[args.shift()];
    options[name] = type(args.shift());
  }
  if (args.length !== 1) {
    process.stderr.write('usage: quorvane-dump.js [--binary PATH] [--timeout MS] [--max-bytes N] ARCHIVE\n');
    return 64;
  }
  const entries = dump(args[0], options);
  for await (const entry of entries) await printEntry(entry);
  return entries.status;
}

if (require.main === module) {
  process.stdout.on('error', () => process.exit(1)); // the reader went away
  main(process.argv.slice(2)).then((status) => { process.exitCode = status; }, (error) => {
    process.stderr.write(`quorvane-dump.js: ${error.message}\n`);
    process.exitCode = 1;
  });
}

module.exports = { main };
