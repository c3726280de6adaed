// The real program with ZEP_API_BASE pointed at a loopback account service: the page's
// requests go through the loader's api_request, and sign-in and the assistant work.
import test from 'node:test';
import assert from 'node:assert/strict';
import { startFerranox } from '../support/ferranox-service.mjs';
import { startProgram, waitUntil } from '../support/program-driver.mjs';

test('through the loader: device registration, sign-in, a rejected token, unreadable garage reads and a question', async () => {
  const service = await startFerranox();
  service.state.users.set('sam@example.com', { password: 'correct horse', sync: {} });
  const app = await startProgram({ env: { ZEP_API_BASE: service.url } });
  try {
    await waitUntil(() => service.requests.length >= 2, 'the start-up registration and account load');
    const [reg, me] = service.requests;
    assert.deepEqual(service.requests.map((r) => `${r.method} ${r.path}`), ['POST /v1/devices', 'GET /v1/me']);
    assert.equal(reg.token, null);
    assert.equal(reg.rawBody, '');
    assert.equal(reg.userAgent, 'FerranoxDesktop/0.2.0');
    const token = me.token;
    assert.ok(token);

    await app.click('#nav button[data-page="account"]');
    await app.waitFor('#auth-email');
    await app.type('#auth-email', 'sam@example.com');
    await app.type('#auth-pass', 'correct horse');
    await app.click('[data-act="auth-submit"]');
    assert.equal(await app.waitFor('.plan-hero b'), 'sam@example.com');
    const login = service.requests.at(-1);
    assert.deepEqual([login.path, login.token, login.body], ['/v1/auth/login', token, { email: 'sam@example.com', password: 'correct horse' }]);

    // The loader's own headers, in its order.
    const names = login.headers.map(([k]) => k.toLowerCase()).filter((k) => ['user-agent', 'authorization', 'content-type'].includes(k));
    assert.deepEqual(names, ['user-agent', 'authorization', 'content-type']);

    // A rejected token through the loader: one new registration and one repeat, never a third.
    const garage = [{ id: 'w-1', registration: 'LR68 KVM', year: '2018', make: 'Ford', model: 'Transit', fuel: 'Diesel', mileage: 0 }];
    service.state.users.get('sam@example.com').sync = { vehicles: { data: garage } };
    let mark = service.requests.length;
    service.next('GET', '/v1/sync', { status: 401, body: {} });
    service.next('POST', '/v1/devices', { status: 200, body: { token } });
    await app.click('#nav button[data-page="garage"]');
    assert.equal(await app.waitFor('.vcard b'), '2018 Ford Transit');
    assert.deepEqual(service.requests.slice(mark).map((r) => `${r.method} ${r.path}`), ['GET /v1/sync', 'POST /v1/devices', 'GET /v1/sync']);

    // The loader hands a cut or oversize answer back with an empty body and its 200: an error,
    // and nothing is written over the garage, whether removing or adding.
    const UNREADABLE = "Couldn't read your garage from Ferranox. Please try again.";
    const after = () => service.requests.slice(mark).map((r) => `${r.method} ${r.path}`);
    mark = service.requests.length;
    service.next('GET', '/v1/sync', { status: 200, body: { vehicles: { data: [] } }, cut: true });
    await app.click('[data-act="remove-vehicle"][data-id="w-1"]');
    await app.click('[data-act="confirm-remove"]');
    assert.equal(await app.waitFor('.toast.bad span'), UNREADABLE);
    assert.deepEqual(after(), ['GET /v1/sync']);

    await app.click('[data-act="add-open"]');
    await app.type('#add-reg', 'AB12CDE');
    await app.click('[data-act="add-lookup"]');
    await app.waitFor('[data-act="add-confirm"]');
    mark = service.requests.length;
    service.next('GET', '/v1/sync', { status: 200, body: { vehicles: { data: [] } }, oversize: true });
    await app.click('[data-act="add-confirm"]');
    assert.equal(await app.waitFor('.modal .err'), UNREADABLE);
    assert.deepEqual(after(), ['GET /v1/sync']);
    assert.deepEqual(service.state.users.get('sam@example.com').sync.vehicles.data, garage);
    await app.click('.modal [data-act="close-modal"]');

    await app.click('#nav button[data-page="assistant"]');
    // Enter sends: the error toast may still cover the send button.
    await app.type('#chat-input', 'Why is my DPF light on?\uE007');
    await app.until(async () => document.querySelectorAll('.bubble.bot').length === 1 && !document.querySelector('.typing'), 'the reply');
    assert.equal(await app.text('.bubble.bot .btext'), 'You asked: Why is my DPF light on?');
    await app.stop();
    assert.ok(!app.stderr().includes(token), 'the token is never logged');
  } finally {
    await app.stop();
    await service.close();
  }
});
