// Load on the local cloud while idle kept-alive connections sit open: N
// clients for S seconds, each on its own kept-alive connection, a third
// asking /health, a third signing in (right password), a third reading the
// projects table; meanwhile one more client (the real user) signs in once a
// second. Two phases alternate, the reference without idle connections and
// the measured one with I of them open (each asked /health once, then left
// quiet), so figures are reported as ratios to the reference.
//   node bench/cloud-idle-load.mjs BASE_URL PUBLIC_KEY [clients=200] [seconds=30] [idle=300]
import http from 'node:http';
import net from 'node:net';

const [base, key, clientsText = '200', secondsText = '30', idleText = '300'] = process.argv.slice(2);
if (!base || !key) {
  console.error('usage: node bench/cloud-idle-load.mjs BASE_URL PUBLIC_KEY [clients] [seconds] [idle]');
  process.exit(2);
}
const clients = Number(clientsText);
const seconds = Number(secondsText);
const idleCount = Number(idleText);
const url = new URL(base);
if (!['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname)) throw new Error('loopback only');
const stamp = Date.now();
const password = 'load-pass-123';

function request(agent, method, path, body, headers = {}) {
  return new Promise((resolve) => {
    const started = process.hrtime.bigint();
    const done = (status) => resolve({ status, ms: Number(process.hrtime.bigint() - started) / 1e6 });
    const req = http.request(
      { host: url.hostname, port: url.port, method, path, agent, timeout: 60_000,
        headers: { apikey: key, authorization: `Bearer ${key}`, 'content-type': 'application/json', ...headers } },
      (res) => {
        let text = '';
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve({ status: res.statusCode, ms: Number(process.hrtime.bigint() - started) / 1e6, text }));
      },
    );
    // A reused kept-alive connection the service closed as this request went out reads differently from a fresh one refused.
    req.on('error', (e) => done(`error ${e.code ?? e.message}${req.reusedSocket ? ' on a reused connection' : ''}`));
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.end(body);
  });
}

async function account(email) {
  const up = await request(undefined, 'POST', '/auth/v1/signup', JSON.stringify({ email, password }));
  if (up.status !== 200) throw new Error(`sign-up answered ${up.status}`);
  return JSON.parse(up.text).access_token;
}

const loadEmail = `load-${stamp}@example.com`;
const realEmail = `real-${stamp}@example.com`;
const loadToken = await account(loadEmail);
await account(realEmail);

// Opens `count` connections, asks /health once on each and leaves them open.
async function openIdle(count) {
  const sockets = [];
  let answered = 0;
  await Promise.all(Array.from({ length: count }, () => new Promise((resolve) => {
    const s = net.connect(Number(url.port), url.hostname.replace(/^\[|\]$/g, ''));
    s.on('error', () => resolve());
    s.on('close', () => resolve());
    s.on('data', (d) => { if (String(d).startsWith('HTTP/1.1 200')) answered++; resolve(); });
    s.write(`GET /health HTTP/1.1\r\nHost: ${url.host}\r\n\r\n`);
    sockets.push(s);
  })));
  return { sockets, answered };
}

const percentile = (values, p) => {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};

async function phase(name, idle) {
  const opened = idle > 0 ? await openIdle(idle) : { sockets: [], answered: 0 };
  const results = { health: [], signin: [], rest: [], real: [] };
  const until = Date.now() + seconds * 1000;
  const routes = [
    ['health', 'GET', '/health', undefined, {}],
    ['signin', 'POST', '/auth/v1/token?grant_type=password', JSON.stringify({ email: loadEmail, password }), {}],
    ['rest', 'GET', '/rest/v1/projects?select=id,name', undefined, { authorization: `Bearer ${loadToken}` }],
  ];
  const workers = Array.from({ length: clients }, async (_, i) => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const [route, method, path, body, headers] = routes[i % routes.length];
    while (Date.now() < until) results[route].push(await request(agent, method, path, body, headers));
    agent.destroy();
  });
  const real = (async () => {
    while (Date.now() < until) {
      results.real.push(await request(undefined, 'POST', '/auth/v1/token?grant_type=password',
        JSON.stringify({ email: realEmail, password })));
      await new Promise((r) => setTimeout(r, 1000));
    }
  })();
  await Promise.all([...workers, real]);
  const stillOpen = opened.sockets.filter((s) => !s.destroyed && s.readyState === 'open').length;
  for (const s of opened.sockets) s.destroy();
  const summary = { phase: name, idleOpened: idle, idleAnswered: opened.answered, idleStillOpenAtEnd: stillOpen };
  for (const [route, list] of Object.entries(results)) {
    const statuses = {};
    for (const r of list) statuses[r.status] = (statuses[r.status] ?? 0) + 1;
    const ms = list.filter((r) => typeof r.status === 'number').map((r) => r.ms);
    summary[route] = { requests: list.length, statuses, p50: percentile(ms, 50), p99: percentile(ms, 99),
                       max: ms.length ? Math.max(...ms) : NaN };
  }
  console.log(JSON.stringify(summary));
  return summary;
}

const reference = await phase('reference (no idle connections)', 0);
const measured = await phase(`with ${idleCount} idle kept-alive connections`, idleCount);
const ratios = {};
for (const route of ['health', 'signin', 'rest', 'real'])
  ratios[route] = { p50: measured[route].p50 / reference[route].p50, p99: measured[route].p99 / reference[route].p99 };
console.log(JSON.stringify({ ratiosMeasuredToReference: ratios }));
