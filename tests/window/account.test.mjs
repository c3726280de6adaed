// The real program with ZEP_API_BASE pointed at a loopback account service: the page's
// requests go through the loader's api_request, and sign-in and the assistant work.
import test from 'node:test';
import assert from 'node:assert/strict';
import { startFerranox } from '../support/ferranox-service.mjs';
import { startProgram, waitUntil } from '../support/program-driver.mjs';

test('through the loader: device registration, sign-in and a question to the assistant', async () => {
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

    await app.click('#nav button[data-page="assistant"]');
    await app.type('#chat-input', 'Why is my DPF light on?');
    await app.click('[data-act="chat-send"]');
    await app.until(async () => document.querySelectorAll('.bubble.bot').length === 1 && !document.querySelector('.typing'), 'the reply');
    assert.equal(await app.text('.bubble.bot .btext'), 'You asked: Why is my DPF light on?');
    await app.stop();
    assert.ok(!app.stderr().includes(token), 'the token is never logged');
  } finally {
    await app.stop();
    await service.close();
  }
});
