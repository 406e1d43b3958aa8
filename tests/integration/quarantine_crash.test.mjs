// kill -9 while many quarantines are under way, round after round: after
// each restart every file is at its place or listed with its stored copy,
// nothing stored is unlisted, and no temporary or partial file is left.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makeEnv, start, sleep } from './harness.mjs';

const DANGEROUS = '@echo off\r\nvssadmin delete shadows /all /quiet\r\n';
const FILES = 400;
const ROUNDS = 8;

async function until(what, cond, ms) {
  const end = Date.now() + ms;
  for (;;) {
    if (await cond()) return;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// The same kill points on every run.
function lcg(seed) {
  let s = seed;
  return (n) => {
    s = (s * 1103515245 + 12345) % 2147483648;
    return s % n;
  };
}

function checkConsistent(items, dir, qdir, names, round) {
  const stored = new Set(fs.readdirSync(qdir).filter((f) => f.endsWith('.tvq')).map((f) => f.slice(0, -4)));
  const leftovers = fs.readdirSync(qdir).filter((f) => f.endsWith('.tmp') || f.endsWith('.part'));
  assert.deepEqual(leftovers, [], `round ${round}: leftovers`);
  const listedIds = new Set(items.map((i) => i.id));
  for (const id of stored) assert.ok(listedIds.has(id), `round ${round}: stored copy ${id} is not listed`);
  const byOrig = new Map();
  for (const i of items) {
    assert.ok(stored.has(i.id), `round ${round}: ${i.orig} listed without its copy`);
    assert.ok(!byOrig.has(i.orig), `round ${round}: ${i.orig} listed twice`);
    byOrig.set(i.orig, i);
  }
  let moved = 0;
  for (const n of names) {
    const p = path.join(dir, n);
    const item = byOrig.get(p);
    const here = fs.existsSync(p);
    assert.ok(here || item, `round ${round}: ${n} is neither at its place nor in the quarantine`);
    if (item) {
      assert.equal(fs.readFileSync(path.join(qdir, `${item.id}.tvq`), 'utf8'), DANGEROUS + n);
      assert.equal(here, item.pending === true, `round ${round}: ${n} in both places but not pending`);
      moved += 1;
    }
  }
  return moved;
}

test('kill -9 during quarantines never loses a file', { timeout: 540000 }, async () => {
  const e = makeEnv();
  fs.mkdirSync(e.dataDir, { recursive: true });
  fs.writeFileSync(e.settingsFile, JSON.stringify({ protect: false, stealer: false, net_guard: false, defender: false, cloud: false, notify: false }));
  const dir = path.join(e.dirs.home, 'drop');
  fs.mkdirSync(dir);
  const names = [];
  for (let i = 0; i < FILES; i++) {
    const n = `f${String(i).padStart(3, '0')}.bat`;
    names.push(n);
    fs.writeFileSync(path.join(dir, n), DANGEROUS + n);
  }
  const qdir = path.join(e.dirs.local, 'Torvelle', 'Quarantine');
  const pick = lcg(7);
  let app = await start(e);
  let totalKilledAt = 0;
  try {
    for (let round = 0; round < ROUNDS; round++) {
      assert.deepEqual(await app.api('/api/scan', { Mode: 'folder', Path: dir }), { ok: true });
      await until('the scan', async () => (await app.api('/api/status')).phase === 'done', 60000);
      const remaining = names.filter((n) => fs.existsSync(path.join(dir, n)));
      // Kill somewhere in the middle of this round's share.
      const share = Math.floor(FILES / ROUNDS);
      const killAt = 5 + pick(share - 10);
      let answered = 0;
      let next = 0;
      let killed = false;
      const worker = async () => {
        while (!killed && next < remaining.length) {
          const n = remaining[next++];
          try {
            await app.api('/api/quarantine', { Path: path.join(dir, n) });
          } catch { /* the process was killed under this request */ }
          answered += 1;
          if (answered >= killAt && !killed) {
            killed = true;
            app.proc.kill('SIGKILL');
          }
        }
      };
      await Promise.all(Array.from({ length: 6 }, worker));
      await app.exited;
      totalKilledAt += killAt;
      app = await start(e);
      const items = (await app.api('/api/qlist')).items ?? [];
      const moved = checkConsistent(items, dir, qdir, names, round);
      assert.ok(moved > 0, `round ${round}: nothing was quarantined before the kill`);
    }
  } finally {
    await app.stop();
    e.cleanup();
  }
  assert.ok(totalKilledAt > ROUNDS * 5);
});
