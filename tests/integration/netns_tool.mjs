// Small network roles for the namespace tests, each run inside a test-made
// network namespace with "ip netns exec". Every role prints "ready" on its
// standard output once it is in place and runs until it is killed (or its
// own bound runs out). Roles:
//   bridge SOCKET PORT         a Unix socket in the file system relayed to
//                              127.0.0.1:PORT of this namespace
//   listen ADDR PORT           a TCP listener that keeps what it accepts
//   connect PREFIX N PORT      N connections, to PREFIX.1 .. PREFIX.N
//   syn ADDR PORT N SRC,...    N connection attempts from the sources in
//                              turn, left waiting for an answer
//   sink ADDR PORT             a UDP socket that reads and drops
//   send ADDR PORT PPS SECS    UDP datagrams at PPS per second, at most
//                              SECS seconds
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';

const [role, ...a] = process.argv.slice(2);
const ready = () => process.stdout.write('ready\n');
const keep = [];

if (role === 'bridge') {
  const [sock, port] = a;
  fs.rmSync(sock, { force: true });
  net.createServer((c) => {
    const u = net.connect(Number(port), '127.0.0.1');
    c.pipe(u);
    u.pipe(c);
    u.on('error', () => c.destroy());
    c.on('error', () => u.destroy());
  }).listen(sock, ready);
} else if (role === 'listen') {
  const [addr, port] = a;
  net.createServer((c) => { keep.push(c); c.on('error', () => {}); }).listen(Number(port), addr, 511, ready);
} else if (role === 'connect') {
  const [prefix, n, port] = a;
  let open = 0;
  for (let i = 1; i <= Number(n); i++) {
    const c = net.connect(Number(port), `${prefix}.${i}`, () => { if (++open === Number(n)) ready(); });
    c.on('error', (e) => { process.stderr.write(`${e.message}\n`); process.exit(1); });
    keep.push(c);
  }
} else if (role === 'syn') {
  const [addr, port, n, sources] = a;
  const from = sources.split(',');
  for (let i = 0; i < Number(n); i++) {
    const c = net.connect({ host: addr, port: Number(port), localAddress: from[i % from.length] });
    // No answer ever comes; the attempt ends with the process.
    c.on('error', () => {});
    keep.push(c);
  }
  ready();
} else if (role === 'sink') {
  const [addr, port] = a;
  const s = dgram.createSocket('udp4');
  s.on('message', () => {});
  s.bind(Number(port), addr, ready);
} else if (role === 'send') {
  const [addr, port, pps, secs] = a;
  const s = dgram.createSocket('udp4');
  const payload = Buffer.alloc(32);
  const perTick = Math.max(1, Math.round(Number(pps) / 200));  // every 5 ms
  const start = Date.now();
  const end = start + Number(secs) * 1000;
  let sent = 0;
  const tick = () => {
    const now = Date.now();
    if (now >= end) { s.close(); return; }
    // Catch up with the rate after a late timer, within the bound.
    const due = Math.min(Math.floor(((now - start) / 1000) * Number(pps)), Number(pps) * Number(secs));
    for (let i = 0; sent < due && i < perTick * 4; i++, sent++) s.send(payload);
    setTimeout(tick, 5);
  };
  // Connected, so each send names no address.
  s.connect(Number(port), addr, () => { ready(); tick(); });
} else {
  process.stderr.write(`unknown role ${role}\n`);
  process.exit(2);
}
