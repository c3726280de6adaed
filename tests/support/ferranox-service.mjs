// A small Ferranox account service on loopback: devices, accounts, the sync
// document, plate look-up and the assistant, with the answers the page relies on.
// It answers browsers from other origins (CORS), as the service does for the preview.
import http from 'node:http';

const json = (status, body) => ({ status, body: body === undefined ? '' : JSON.stringify(body) });
const pairs = (raw) => Array.from({ length: raw.length / 2 }, (_, i) => [raw[2 * i], raw[2 * i + 1]]);
const compact = (s) => String(s || '').toUpperCase().replace(/\s+/g, '');

// Plates the look-up knows, keyed by compact registration.
export const PLATES = {
  AB12CDE: {
    registration: 'AB12CDE', make: 'FORD', model: 'TRANSIT CUSTOM', manufactureDate: '2019-03-01',
    registrationDate: '2019-04-11', yearOfManufacture: 2019, engineSize: 1995, fuelType: 'DIESEL',
    primaryColour: 'WHITE', vin: 'WF0XXXTTGXKA12345',
    motTests: [{ odometerValue: '' }, { odometerValue: '84,512' }, { odometerValue: '80000' }],
  },
  KM19XYZ: {
    registration: 'KM19XYZ', make: 'VOLKSWAGEN', model: 'GOLF GTE', yearOfManufacture: 2019,
    engineSize: 1395, fuelType: 'HYBRID ELECTRIC', primaryColour: 'GREY', motTests: [],
  },
};

// Starts the service; resolves with { url, requests, state, next, phone, close }.
// requests: every call but preflights, as { method, path, headers, token, body, rawBody,
// userAgent }: headers as [name, value] pairs in the order they came, body parsed (or null).
// next(method, path, answer): the next such call gets `answer` instead: { status, body } with a
// JSON value or { status, text } with a raw body, and optionally `cut: true` (the connection is
// closed half-way through the body it announced) or `oversize: true` (the JSON object padded
// past the 10 MiB a client reads); or an async function of the request giving one, which is
// also how an answer is held back (slow).
// phone(email, change): the phone app's edit of that user's garage between two reads of ours:
// it reads the list, `change` edits the copy in place (or gives a new list) and it is written
// back whole.
const OVERSIZE = 10 * 1024 * 1024 + 4096;

export async function startFerranox() {
  let devices = 0;
  const state = {
    devices: new Map(), // token -> { user: email or null }
    users: new Map(), // email -> { password, sync }
    reply: (contents) => `You asked: ${contents[contents.length - 1].parts[0].text}`,
  };
  const requests = [];
  const scripted = [];

  const routes = {
    'POST /v1/devices': () => {
      const token = `device-${++devices}-${Math.random().toString(16).slice(2)}`;
      state.devices.set(token, { user: null });
      return json(200, { token });
    },
    'GET /v1/me': (r, d) => json(200, account(d)),
    'POST /v1/auth/register': (r, d) => {
      const { email, password } = r.body || {};
      if (!email || !password) return json(400, { error: 'Email and password are required.' });
      if (password.length < 8) return json(400, { error: 'Use at least 8 characters for your password.' });
      if (state.users.has(email)) return json(409, { error: 'An account with that email already exists.' });
      state.users.set(email, { password, sync: {} });
      d.user = email;
      return json(200, account(d));
    },
    'POST /v1/auth/login': (r, d) => {
      const { email, password } = r.body || {};
      const u = state.users.get(email);
      if (!u || u.password !== password) return json(400, { error: 'Wrong email or password.' });
      d.user = email;
      return json(200, account(d));
    },
    'POST /v1/auth/logout': (r, d) => {
      d.user = null;
      return json(200, account(d));
    },
    'GET /v1/sync': (r, d) => (d.user ? json(200, state.users.get(d.user).sync) : json(403, { error: 'Sign in to sync.' })),
    'PUT /v1/sync/vehicles': (r, d) => {
      if (!d.user) return json(403, { error: 'Sign in to sync.' });
      if (!r.body || !Array.isArray(r.body.data)) return json(400, { error: 'Bad vehicle list.' });
      state.users.get(d.user).sync.vehicles = { data: r.body.data, updatedAt: new Date().toISOString() };
      return json(200, { ok: true });
    },
    'POST /v1/vehicles/lookup': (r) => {
      const hit = PLATES[compact(r.body && r.body.registration)];
      return hit ? json(200, { vehicle: hit }) : json(404, { error: "We couldn't find that number plate." });
    },
    'POST /v1/ai': (r) => json(200, { text: state.reply(r.body.contents) }),
  };

  function account(d) {
    return { user: d.user ? { email: d.user } : null };
  }

  async function answer(r) {
    const i = scripted.findIndex((s) => s.method === r.method && s.path === r.path);
    if (i >= 0) {
      const [{ reply }] = scripted.splice(i, 1);
      const a = typeof reply === 'function' ? await reply(r) : reply;
      let body = a.text !== undefined ? a.text : json(a.status, a.body).body;
      if (a.oversize) body = JSON.stringify({ ...a.body, pad: 'x'.repeat(OVERSIZE) });
      return { status: a.status, body, cut: !!a.cut };
    }
    const route = routes[`${r.method} ${r.path}`];
    if (!route) return json(404, { error: 'No such endpoint.' });
    if (r.path === '/v1/devices') return route(r);
    const d = r.token && state.devices.get(r.token);
    if (!d) return json(401, { error: 'Unknown device.' });
    return route(r, d);
  }

  const server = http.createServer((req, res) => {
    const cors = {
      'Access-Control-Allow-Origin': '*',
      'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE',
      'Access-Control-Allow-Headers': 'Content-Type, Authorization',
    };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors).end();
      return;
    }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let body = null;
      try { body = text ? JSON.parse(text) : null; } catch { body = text; }
      const auth = req.headers.authorization || '';
      const r = {
        method: req.method,
        path: req.url,
        headers: pairs(req.rawHeaders),
        token: auth.startsWith('Bearer ') ? auth.slice(7) : null,
        body,
        rawBody: text,
        userAgent: req.headers['user-agent'] || '',
      };
      requests.push(r);
      const a = await answer(r);
      if (!a.cut) {
        res.writeHead(a.status, { ...cors, 'Content-Type': 'application/json' }).end(a.body);
        return;
      }
      // The whole length is announced, half is sent, then the connection is dropped.
      const bytes = Buffer.from(a.body);
      res.writeHead(a.status, { ...cors, 'Content-Type': 'application/json', 'Content-Length': bytes.length });
      res.write(bytes.subarray(0, Math.floor(bytes.length / 2)), () => res.destroy());
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    state,
    next: (method, path, reply) => scripted.push({ method, path, reply }),
    phone(email, change) {
      const sync = state.users.get(email).sync;
      const list = structuredClone(sync.vehicles && Array.isArray(sync.vehicles.data) ? sync.vehicles.data : []);
      sync.vehicles = { data: change(list) || list, updatedAt: new Date().toISOString() };
    },
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
