// Load on the local cloud: N concurrent clients for S seconds, half asking
// /health, half signing in (right password), each on its own kept-alive
// connection. Prints how many requests were answered, by status, and the
// latency percentiles per route.
//   node bench/cloud-load.mjs BASE_URL PUBLIC_KEY [clients=200] [seconds=30]
import http from 'node:http';

const [base, key, clientsText = '200', secondsText = '30'] = process.argv.slice(2);
if (!base || !key) {
  console.error('usage: node bench/cloud-load.mjs BASE_URL PUBLIC_KEY [clients] [seconds]');
  process.exit(2);
}
const clients = Number(clientsText);
const seconds = Number(secondsText);
const url = new URL(base);
const email = `load-${Date.now()}@example.com`;
const password = 'load-pass-123';

function request(agent, method, path, body, headers = {}) {
  return new Promise((resolve) => {
    const started = process.hrtime.bigint();
    const req = http.request(
      { host: url.hostname, port: url.port, method, path, agent, timeout: 120_000,
        headers: { apikey: key, authorization: `Bearer ${key}`, 'content-type': 'application/json', ...headers } },
      (res) => {
        res.resume();
        res.on('end', () => resolve({ status: res.statusCode, ms: Number(process.hrtime.bigint() - started) / 1e6 }));
      },
    );
    req.on('error', (e) => resolve({ status: `error ${e.code ?? e.message}`, ms: Number(process.hrtime.bigint() - started) / 1e6 }));
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.end(body);
  });
}

const signup = await request(undefined, 'POST', '/auth/v1/signup', JSON.stringify({ email, password }));
if (signup.status !== 200) throw new Error(`sign-up answered ${signup.status}`);

const results = { health: [], signin: [] };
const until = Date.now() + seconds * 1000;
const signInBody = JSON.stringify({ email, password, gotrue_meta_security: {} });
await Promise.all(
  Array.from({ length: clients }, async (_, i) => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const route = i % 2 === 0 ? 'health' : 'signin';
    while (Date.now() < until) {
      const r = route === 'health'
        ? await request(agent, 'GET', '/health')
        : await request(agent, 'POST', '/auth/v1/token?grant_type=password', signInBody);
      results[route].push(r);
    }
    agent.destroy();
  }),
);

function percentile(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))] : NaN;
}
for (const [route, list] of Object.entries(results)) {
  const byStatus = {};
  for (const r of list) byStatus[r.status] = (byStatus[r.status] ?? 0) + 1;
  const ms = list.map((r) => r.ms).sort((a, b) => a - b);
  console.log(
    `${route}: ${list.length} requests, statuses ${JSON.stringify(byStatus)}, ` +
      `p50 ${percentile(ms, 50).toFixed(1)} ms, p99 ${percentile(ms, 99).toFixed(1)} ms, max ${ms.at(-1)?.toFixed(1)} ms`,
  );
}
