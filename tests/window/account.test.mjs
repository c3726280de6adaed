// The real program with ZEP_API_BASE pointed at a loopback account service: the page's
// requests go through the loader's api_request, and sign-in and the assistant work.
import test from 'node:test';
import assert from 'node:assert/strict';
import { startFerranox } from '../support/ferranox-service.mjs';
import { startWindowSession } from '../support/webdriver.mjs';

test('through the loader: device registration, sign-in and a question to the assistant', async () => {
  const service = await startFerranox();
  service.state.users.set('sam@example.com', { password: 'correct horse', sync: {} });
  const w = await startWindowSession({ env: { ZEP_API_BASE: service.url } });
  try {
    await w.until('return !!document.querySelector("#nav button")', 'the frame');
    for (let i = 0; i < 200 && service.requests.length < 2; i++) await new Promise((r) => setTimeout(r, 100));
    const [reg, me] = service.requests;
    assert.deepEqual(service.requests.map((r) => `${r.method} ${r.path}`), ['POST /v1/devices', 'GET /v1/me']);
    assert.equal(reg.token, null);
    assert.equal(reg.rawBody, '');
    assert.equal(reg.userAgent, 'FerranoxDesktop/0.2.0');
    const token = me.token;
    assert.ok(token);

    await w.click('#nav button[data-page="account"]');
    await w.until('return !!document.querySelector("#auth-email")', 'the sign-in form');
    await w.type('#auth-email', 'sam@example.com');
    await w.type('#auth-pass', 'correct horse');
    await w.click('[data-act="auth-submit"]');
    await w.until('return !!document.querySelector(".plan-hero")', 'the signed-in view');
    assert.equal(await w.text('.plan-hero b'), 'sam@example.com');
    const login = service.requests.at(-1);
    assert.deepEqual([login.path, login.token, login.body], ['/v1/auth/login', token, { email: 'sam@example.com', password: 'correct horse' }]);

    await w.click('#nav button[data-page="assistant"]');
    await w.type('#chat-input', 'Why is my DPF light on?');
    await w.click('[data-act="chat-send"]');
    await w.until('return document.querySelectorAll(".bubble.bot").length === 1 && !document.querySelector(".typing")', 'the reply');
    assert.equal(await w.text('.bubble.bot .btext'), 'You asked: Why is my DPF light on?');
    assert.ok(!w.stderr().includes(token), 'the token is never logged');
  } finally {
    await w.close();
    await service.close();
  }
});
