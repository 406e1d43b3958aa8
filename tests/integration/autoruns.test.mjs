// The autostart inventory through the real binary: fake reg, schtasks and
// PowerShell answers for the Windows places, and real XDG autostart entries
// and systemd user-unit links for the Linux ones.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makeEnv, fakeTool, calls, start, waitFor } from './harness.mjs';

const DANGEROUS = '@echo off\r\nvssadmin delete shadows /all /quiet\r\n';
const RUN = 'Software\\Microsoft\\Windows\\CurrentVersion\\Run';
const HKCU = `HKCU\\${RUN}`;
const HKLM = `HKLM\\${RUN}`;

function write(p, text) {
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, text);
}

function settings(e) {
  write(e.settingsFile, JSON.stringify({ protect: true, auto_q: false, stealer: false, net_guard: false,
    defender: false, cloud: false, notify: false }));
}

async function autorunEvents(app) {
  return (await app.api('/api/status')).events.filter((ev) => ev.kind === 'autorun');
}

test('registry values and tasks: alert once, approve, disable per kind', async () => {
  const e = makeEnv();
  settings(e);
  const answers = path.join(e.root, 'answers');
  const target = path.join(e.dirs.pf, 'App', 'new.bat');
  write(target, DANGEROUS);
  const reg = (vals) => `\r\n${vals.map(([n, d]) => `    ${n}    REG_SZ    ${d}`).join('\r\n')}\r\n`;
  write(path.join(answers, 'HKCU'), reg([['Old', 'C:\\old.exe'], ['NewApp', `"${target}" --min`],
    ['Bare', 'rundll32 shell32.dll,Control']]));
  write(path.join(answers, 'HKLM'), reg([["Machine's", 'C:\\m.exe']]));
  write(path.join(answers, 'tasks'),
    '"PC","\\Updater","","","","","","","C:\\up.exe"\r\n"PC","\\Microsoft\\X","","","","","","","C:\\x.exe"\r\n');
  const regLog = fakeTool(e, 'reg', `[ "$1" = query ] || exit 0
case "$2" in
  '${HKCU}') /bin/cat '${path.join(answers, 'HKCU')}';;
  '${HKLM}') /bin/cat '${path.join(answers, 'HKLM')}';;
  *) exit 1;;
esac`);
  fakeTool(e, 'schtasks', `/bin/cat '${path.join(answers, 'tasks')}'`);
  const psLog = fakeTool(e, 'powershell', 'exit 0');
  // The baseline knows the old entries: the watcher's first pass finds two new.
  const newKey = `reg|${HKCU}|NewApp`;
  const bareKey = `reg|${HKCU}|Bare`;
  write(path.join(e.dataDir, 'autoruns.json'),
    JSON.stringify([`reg|${HKCU}|Old`, `reg|${HKLM}|Machine's`, 'task|\\Updater']));
  const app = await start(e);
  try {
    const evs = await waitFor(async () => {
      const list = await autorunEvents(app);
      return list.length >= 2 ? list : null;
    }, 30000, 50, async () => `two autorun alerts: ${JSON.stringify(await app.api('/api/autoruns'))} ${JSON.stringify(calls(regLog))}`);
    const byRef = Object.fromEntries(evs.map((ev) => [ev.ref, ev]));
    assert.equal(byRef[newKey].path, target);
    assert.equal(byRef[newKey].sev, 'critical');
    assert.equal(byRef[newKey].en, 'A new program registered to start with Windows: NewApp');
    assert.equal(byRef[newKey].he, 'תוכנה חדשה נרשמה להפעלה אוטומטית עם Windows: NewApp');
    assert.equal(byRef[bareKey].sev, 'med');
    assert.equal('path' in byRef[bareKey], false);

    let items = (await app.api('/api/autoruns?refresh=1')).items;
    const find = (k) => items.find((i) => i.key === k);
    assert.deepEqual(items.map((i) => i.key), [bareKey, newKey, `reg|${HKCU}|Old`, `reg|${HKLM}|Machine's`,
      'task|\\Updater']);
    assert.equal(find(newKey).risk, 'dangerous');
    assert.equal(find(newKey).new, true);
    assert.equal(find(bareKey).risk, 'unknown');
    assert.equal(find(`reg|${HKCU}|Old`).new, false);
    // A refresh asked by the page raises nothing more.
    assert.equal((await autorunEvents(app)).length, 2);

    assert.deepEqual(await app.api('/api/autoruns/approve', { key: bareKey }), { ok: true });
    items = (await app.api('/api/autoruns')).items;
    assert.equal(find(bareKey).new, false);
    assert.ok(JSON.parse(fs.readFileSync(path.join(e.dataDir, 'autoruns.json'), 'utf8')).includes(bareKey));

    // Per user: reg delete with its exact arguments, logged first.
    assert.deepEqual(await app.api('/api/autoruns/disable', { Key: newKey }), { ok: true });
    assert.deepEqual(calls(regLog).filter((c) => c[0] === 'delete'), [['delete', HKCU, '/v', 'NewApp', '/f']]);
    const logged = fs.readFileSync(path.join(e.dataDir, 'removed-autoruns.log'), 'utf8').trim().split('\n');
    assert.equal(JSON.parse(logged[0]).key, newKey);
    assert.equal(fs.statSync(path.join(e.dataDir, 'removed-autoruns.log')).mode & 0o777, 0o600);

    // Machine-wide: elevated, the value name quoted twice over.
    assert.deepEqual(await app.api('/api/autoruns/disable', { Key: `reg|${HKLM}|Machine's` }), { ok: true });
    let cmd = calls(psLog).at(-1).at(-1);
    assert.ok(cmd.includes(`-Verb RunAs`), cmd);
    assert.ok(cmd.includes(`'reg delete ''${HKLM}'' /v ''Machine''''s'' /f'`), cmd);
    // A task is disabled, not deleted.
    assert.deepEqual(await app.api('/api/autoruns/disable', { Key: 'task|\\Updater' }), { ok: true });
    cmd = calls(psLog).at(-1).at(-1);
    assert.ok(cmd.includes(`'schtasks /Change /TN ''\\Updater'' /Disable'`), cmd);

    assert.deepEqual(await app.api('/api/autoruns/disable', { Key: 'reg|nope' }), { ok: false, error: 'not found' });
    // A refused consent prompt reads as "uac".
    fakeTool(e, 'powershell', 'exit 1');
    assert.deepEqual(await app.api('/api/autoruns/disable', { Key: 'task|\\Updater' }), { ok: false, error: 'uac' });
    assert.equal((await autorunEvents(app)).length, 2);
  } finally {
    await app.stop();
    e.cleanup();
  }
});

test('Linux places: an XDG autostart entry and a user unit link', async () => {
  const e = makeEnv();
  settings(e);
  delete e.env.APPDATA;  // no Windows variables: the XDG places
  const sys = path.join(e.root, 'sysxdg');
  e.env.XDG_CONFIG_DIRS = sys;
  const apps = path.join(e.dirs.home, 'apps');
  const trayProg = path.join(apps, 'tray.bat');
  const agentProg = path.join(apps, 'agent.bat');
  write(trayProg, DANGEROUS);
  write(agentProg, DANGEROUS);
  const cfg = path.join(e.dirs.home, '.config');
  const desktop = path.join(cfg, 'autostart', 'tray.desktop');
  const desktopText = `[Desktop Entry]\nType=Application\nName=Tray\nExec=${trayProg} --start %U\n`;
  write(desktop, desktopText);
  write(path.join(cfg, 'autostart', 'off.desktop'), '[Desktop Entry]\nExec=/bin/true\nHidden=true\n');
  write(path.join(sys, 'autostart', 'shared.desktop'), '[Desktop Entry]\nExec=/bin/sh -c true\n');
  const unitDir = path.join(cfg, 'systemd', 'user');
  const unit = path.join(unitDir, 'agent.service');
  write(unit, `[Unit]\nDescription=agent\n[Service]\nExecStart=${agentProg} --serve\n`);
  const link = path.join(unitDir, 'default.target.wants', 'agent.service');
  fs.mkdirSync(path.dirname(link), { recursive: true });
  fs.symlinkSync('../agent.service', link);
  // Only the all-users entry was known before.
  const sharedKey = `startup|${path.join(sys, 'autostart', 'shared.desktop')}`;
  write(path.join(e.dataDir, 'autoruns.json'), JSON.stringify([sharedKey]));
  const trayKey = `startup|${desktop}`;
  const unitKey = `task|${link}`;
  const app = await start(e);
  try {
    const evs = await waitFor(async () => {
      const list = await autorunEvents(app);
      return list.length >= 2 ? list : null;
    }, 30000, 50, 'two autorun alerts');
    const byRef = Object.fromEntries(evs.map((ev) => [ev.ref, ev]));
    assert.equal(byRef[trayKey].path, trayProg);
    assert.equal(byRef[trayKey].sev, 'critical');
    assert.equal(byRef[unitKey].path, agentProg);
    assert.equal(byRef[unitKey].en, 'A new program registered to start with Windows: agent.service');

    let items = (await app.api('/api/autoruns?refresh=1')).items;
    const find = (k) => items.find((i) => i.key === k);
    assert.deepEqual(items.map((i) => i.key).sort(), [sharedKey, trayKey, unitKey].sort());
    assert.deepEqual(find(trayKey), { key: trayKey, kind: 'startup', loc: path.dirname(desktop), name: 'tray.desktop',
      cmd: `${trayProg} --start`, target: trayProg, new: true, risk: 'dangerous', user: true });
    assert.equal(find(unitKey).kind, 'task');
    assert.equal(find(unitKey).cmd, `${agentProg} --serve`);
    assert.equal(find(unitKey).risk, 'dangerous');
    assert.equal(find(sharedKey).user, false);
    assert.equal(find(sharedKey).new, false);
    assert.equal((await autorunEvents(app)).length, 2);

    assert.deepEqual(await app.api('/api/autoruns/approve', { Key: unitKey }), { ok: true });
    items = (await app.api('/api/autoruns')).items;
    assert.equal(find(unitKey).new, false);

    // The .desktop file goes into the quarantine and comes back by restore.
    assert.deepEqual(await app.api('/api/autoruns/disable', { Key: trayKey }), { ok: true });
    assert.ok(!fs.existsSync(desktop));
    assert.ok(fs.existsSync(trayProg), 'the program itself is left alone');
    items = (await app.api('/api/autoruns')).items;
    assert.equal(find(trayKey), undefined);
    const q = (await app.api('/api/qlist')).items.find((i) => i.orig === desktop);
    assert.ok(q, 'the entry is in the quarantine');
    assert.equal((await app.api('/api/qrestore', { ID: q.id })).ok, true);
    assert.equal(fs.readFileSync(desktop, 'utf8'), desktopText);

    // The unit link is removed, the unit file kept.
    assert.deepEqual(await app.api('/api/autoruns/disable', { Key: unitKey }), { ok: true });
    assert.ok(!fs.existsSync(link) && !fs.lstatSync(path.dirname(link)).isSymbolicLink());
    assert.ok(fs.existsSync(unit));
    items = (await app.api('/api/autoruns?refresh=1')).items;
    assert.equal(find(unitKey), undefined);
    assert.ok(find(trayKey), 'the restored entry is listed again');
  } finally {
    await app.stop();
    e.cleanup();
  }
});
