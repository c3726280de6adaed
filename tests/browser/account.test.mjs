// The account client and the Account page against a loopback account service.
import test from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, waitUntil, restart, text, texts, toasts } from '../support/browser.mjs';
import { stored, goTo, showSignIn, submitAuth, signIn, calls, holdNext, watchToasts } from '../support/account-bed.mjs';
import { SMALLEST, longWord, sideways, outside, tallest, cutOff } from '../support/layout.mjs';

const bed = useBrowser({ account: true });

test('start-up registers the device once, keeps its token across restarts and never shows it', async () => {
  const from = bed.service.requests.length;
  const { page, problems } = await bed.open();
  // The account load follows the registration; its request may reach the service a moment
  // after the token is stored.
  await waitUntil(() => bed.service.requests.length >= from + 2, 'the start-up registration and account load');
  const token = await stored(page, 'fx.token');
  const seen = bed.service.requests.slice(from);
  assert.deepEqual(seen.map((r) => `${r.method} ${r.path}`), ['POST /v1/devices', 'GET /v1/me']);
  assert.equal(seen[0].token, null);
  assert.equal(seen[0].rawBody, '');
  assert.equal(seen[1].token, token);

  await restart(page);
  await showSignIn(page);
  const after = bed.service.requests.slice(from + 2);
  assert.deepEqual(after.map((r) => `${r.method} ${r.path} ${r.token === token}`), ['GET /v1/me true']);
  assert.equal(await text(page, '#subtitle'), 'Sign in to sync your garage and AI.');
  assert.ok(!(await page.content()).includes(token), 'the token is not in the page');
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('a rejected token is replaced once; a second rejection is reported with no third try', async () => {
  const from = bed.service.requests.length;
  const { page, problems } = await bed.open({ storage: { 'fx.token': 'stale-token' } });
  await page.waitForFunction(() => localStorage.getItem('fx.token') !== 'stale-token');
  await showSignIn(page);
  const seen = bed.service.requests.slice(from);
  assert.deepEqual(seen.map((r) => `${r.method} ${r.path}`), ['GET /v1/me', 'POST /v1/devices', 'GET /v1/me']);
  assert.equal(seen[0].token, 'stale-token');
  assert.equal(seen[2].token, await stored(page, 'fx.token'));

  for (const [reply, shown] of [
    [{ status: 401, body: { error: 'This device has been blocked.' } }, 'This device has been blocked.'],
    [{ status: 401, text: '<html>gone</html>' }, 'Something went wrong. Please try again.'],
  ]) {
    bed.service.next('POST', '/v1/auth/login', { status: 401, body: {} });
    bed.service.next('POST', '/v1/auth/login', reply);
    const mark = bed.service.requests.length;
    await submitAuth(page, 'sam@example.com', 'whatever1');
    await page.waitForSelector('.auth .err');
    assert.equal(await text(page, '.auth .err'), shown);
    assert.deepEqual(calls(bed.service, mark), ['POST /v1/auth/login', 'POST /v1/devices', 'POST /v1/auth/login']);
  }
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('the sign-in form: missing fields, the service\'s errors, registration, sign-out and sign-in', async () => {
  const { page, problems } = await bed.open();
  await showSignIn(page);
  assert.equal(await text(page, '.auth h2'), 'Sign in to Ferranox');
  assert.equal(await page.getAttribute('#auth-pass', 'autocomplete'), 'current-password');

  // Nothing is sent for a blank e-mail or an empty password.
  const mark = bed.service.requests.length;
  for (const [email, password] of [['   ', 'secret-password'], ['sam@example.com', '']]) {
    await submitAuth(page, email, password);
    assert.equal(await text(page, '.auth .err'), 'Enter your email and password.');
  }
  assert.deepEqual(calls(bed.service, mark), []);

  await page.click('[data-act="auth-toggle"]');
  assert.equal(await text(page, '.auth h2'), 'Create your Ferranox account');
  assert.equal(await page.$('.auth .err'), null, 'switching the mode clears the error');
  assert.equal(await page.getAttribute('#auth-pass', 'placeholder'), 'At least 8 characters');

  // The service's own message; the e-mail stays, the password does not.
  await submitAuth(page, '  kim@example.com ', 'short');
  await page.waitForSelector('.auth .err');
  assert.equal(await text(page, '.auth .err'), 'Use at least 8 characters for your password.');
  assert.equal(await page.inputValue('#auth-email'), 'kim@example.com');
  assert.equal(await page.inputValue('#auth-pass'), '');
  bed.service.next('POST', '/v1/auth/register', { status: 500, text: '' });
  await submitAuth(page, 'kim@example.com', 'long enough');
  await page.waitForSelector('.auth .err');
  assert.equal(await text(page, '.auth .err'), 'Something went wrong. Please try again.');

  // While the service thinks, the button is disabled with a spinner.
  const release = holdNext(bed.service, 'POST', '/v1/auth/register', (r) => ({ status: 200, body: { user: { email: r.body.email } } }));
  await submitAuth(page, 'kim@example.com', '  spaced password ');
  await page.waitForSelector('[data-act="auth-submit"]:disabled .spin');
  release();
  await page.waitForSelector('.plan-hero');
  const sent = bed.service.requests.at(-1);
  assert.deepEqual(sent.body, { email: 'kim@example.com', password: '  spaced password ' });
  assert.ok((await toasts(page)).includes('Signed in as kim@example.com.'));
  assert.equal(await text(page, '.plan-hero b'), 'kim@example.com');
  assert.equal(await text(page, '#subtitle'), 'Your Ferranox account.');

  // Signing out sends an empty body and keeps the device token; a sign-out the service does not
  // confirm keeps the account (next test).
  const token = await stored(page, 'fx.token');
  await page.click('[data-act="signout"]');
  await page.waitForSelector('#auth-email');
  assert.equal(bed.service.requests.at(-1).path, '/v1/auth/logout');
  assert.deepEqual(bed.service.requests.at(-1).body, {});
  assert.equal(await stored(page, 'fx.token'), token);
  assert.equal(await page.inputValue('#auth-email'), '', 'a sign-in clears the e-mail');

  assert.equal(await text(page, '.auth h2'), 'Create your Ferranox account', 'the mode lives as long as the page');
  await page.click('[data-act="auth-toggle"]');
  bed.service.state.users.set('kim@example.com', { password: 'long enough', sync: {} });
  await submitAuth(page, 'kim@example.com', 'wrong');
  await page.waitForSelector('.auth .err');
  assert.equal(await text(page, '.auth .err'), 'Wrong email or password.');
  await submitAuth(page, 'kim@example.com', 'long enough');
  await page.waitForSelector('.plan-hero');
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('a sign-out the service did not confirm is not one: the error shows and the account stays', async () => {
  const { page, problems } = await bed.open();
  await signIn(bed, page, 'out@example.com');
  const toastSeen = await watchToasts(page);
  const token = await stored(page, 'fx.token');
  const UNREADABLE = "Ferranox sent an answer that couldn't be read. Please try again.";
  for (const [reply, shown] of [
    [{ status: 503, body: { error: 'Ferranox is down for maintenance.' } }, 'Ferranox is down for maintenance.'],
    [{ status: 500, text: '' }, 'Something went wrong. Please try again.'],
    [{ status: 200, text: '' }, UNREADABLE],
    [{ status: 200, text: '<html>ok</html>' }, UNREADABLE],
    [{ status: 200, body: { user: null }, cut: true }, UNREADABLE],
    [{ status: 200, body: { user: { email: 'out@example.com' } } }, "Ferranox didn't confirm the sign-out, so you're still signed in. Please try again."],
  ]) {
    bed.service.next('POST', '/v1/auth/logout', reply);
    await page.click('[data-act="signout"]');
    await toastSeen('bad', shown);
    assert.equal(await text(page, '.plan-hero b'), 'out@example.com', shown);
    assert.equal(await text(page, '#subtitle'), 'Your Ferranox account.');
  }
  await page.click('[data-act="signout"]');
  await toastSeen('ok', 'Signed out.');
  await page.waitForSelector('#auth-email');
  assert.equal(await text(page, '#subtitle'), 'Sign in to sync your garage and AI.');
  assert.equal(await stored(page, 'fx.token'), token, 'signing out keeps the device token');
  // The cut answer is the one the browser reports.
  assert.deepEqual(problems.list().filter((p) => !p.includes('/v1/auth/logout')), []);
  await page.close();
});

test('an account answer that is empty, cut or not an account is an error, never a signed-out account', async () => {
  const { page, problems } = await bed.open();
  await showSignIn(page);
  bed.service.state.users.set('sam@example.com', { password: 'correct horse', sync: {} });
  const UNREADABLE = "Ferranox sent an answer that couldn't be read. Please try again.";
  for (const [path, reply] of [
    ['/v1/auth/login', { status: 200, text: '' }],
    ['/v1/auth/login', { status: 200, body: { user: { email: 'sam@example.com' } }, cut: true }],
    ['/v1/auth/login', { status: 200, body: [] }],
    ['/v1/auth/login', { status: 200, body: { user: 'sam@example.com' } }],
    ['/v1/auth/register', { status: 200, text: 'null' }],
  ]) {
    if (path.endsWith('register')) await page.click('[data-act="auth-toggle"]');
    bed.service.next('POST', path, reply);
    await submitAuth(page, 'sam@example.com', 'correct horse');
    await page.waitForSelector('.auth .err');
    assert.equal(await text(page, '.auth .err'), UNREADABLE, JSON.stringify(reply));
    assert.equal(await page.inputValue('#auth-email'), 'sam@example.com');
    assert.equal(await page.$('[data-act="auth-submit"]:disabled'), null);
  }
  // A start-up load that cannot be read shows the form with the error, on the Account page.
  bed.service.next('GET', '/v1/me', { status: 200, text: '' });
  const toastSeen = await watchToasts(page);
  await page.evaluate(async () => (await import('/js/account.js')).loadAccount());
  await toastSeen('bad', UNREADABLE);
  assert.ok(await page.$('#auth-email'));
  assert.deepEqual(problems.list().filter((p) => !p.includes('/v1/auth/login')), []);
  await page.close();
});

test('the browser preview sends the token and the JSON body with their headers', async () => {
  const { page, problems } = await bed.open();
  await showSignIn(page);
  await submitAuth(page, 'nobody@example.com', 'password1');
  await page.waitForSelector('.auth .err');
  const login = bed.service.requests.at(-1);
  const header = (r, name) => r.headers.filter(([k]) => k.toLowerCase() === name).map(([, v]) => v);
  assert.deepEqual(header(login, 'authorization'), [`Bearer ${await stored(page, 'fx.token')}`]);
  assert.deepEqual(header(login, 'content-type'), ['application/json']);
  assert.equal(login.rawBody, '{"email":"nobody@example.com","password":"password1"}');
  const device = bed.service.requests.find((r) => r.path === '/v1/devices' && r.token === null);
  assert.deepEqual(header(device, 'authorization'), []);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('an account without an e-mail, HTML in the service\'s text, and the site links', async () => {
  const { page, problems } = await bed.open();
  await showSignIn(page);
  bed.service.next('POST', '/v1/auth/login', { status: 400, body: { error: '<img src=x onerror="window.hit=1">Nope' } });
  await submitAuth(page, 'a@example.com', 'password1');
  await page.waitForSelector('.auth .err');
  assert.equal(await text(page, '.auth .err'), '<img src=x onerror="window.hit=1">Nope');
  assert.equal(await page.$('.auth .err img'), null);
  assert.equal(await page.evaluate(() => window.hit), undefined);
  bed.service.next('POST', '/v1/auth/login', { status: 200, body: { user: { email: '' } } });
  await submitAuth(page, 'a@example.com', 'password1');
  await page.waitForSelector('.plan-hero');
  assert.equal(await text(page, '.plan-hero b'), 'Your account');
  assert.ok((await toasts(page)).includes('Signed in as your account.'));

  for (const [act, path] of [['terms', '/terms'], ['privacy', '/privacy']]) {
    const [popup] = await Promise.all([page.waitForEvent('popup'), page.click(`[data-act="${act}"]`)]);
    await popup.waitForLoadState();
    assert.equal(popup.url(), bed.service.url + path);
    await popup.close();
  }
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('account loads: one at a time, a toast only on the Account page, a first failure said on the page', async () => {
  // The start-up load is held: opening the page meanwhile starts no second one.
  const release = holdNext(bed.service, 'GET', '/v1/me', { status: 502, body: { error: 'Ferranox is down for maintenance.' } });
  const from = bed.service.requests.length;
  const { page, problems } = await bed.open();
  await goTo(page, 'account');
  assert.equal(await text(page, '#page .card'), 'Loading your Ferranox account…');
  await goTo(page, 'settings');
  await goTo(page, 'account');
  release();
  await page.waitForSelector('[data-act="account-retry"]');
  assert.deepEqual(calls(bed.service, from), ['POST /v1/devices', 'GET /v1/me']);
  assert.equal(await text(page, '#page .card p'), 'Ferranox is down for maintenance.');
  assert.deepEqual(await toasts(page), []);
  await page.click('[data-act="account-retry"]');
  await page.waitForSelector('#auth-email');

  // Away from the Account page a failed load says nothing; on it, a toast, and the form stays.
  const toastSeen = await watchToasts(page);
  bed.service.next('GET', '/v1/me', { status: 500, body: {} });
  const mark = bed.service.requests.length;
  await goTo(page, 'settings');
  await page.evaluate(async () => (await import('/js/account.js')).loadAccount());
  assert.deepEqual(calls(bed.service, mark), ['GET /v1/me']);
  assert.ok(!(await toasts(page)).includes('Something went wrong. Please try again.'));
  await goTo(page, 'account');
  bed.service.next('GET', '/v1/me', { status: 500, body: {} });
  await page.evaluate(async () => (await import('/js/account.js')).loadAccount());
  await toastSeen('bad', 'Something went wrong. Please try again.');
  assert.ok(await page.$('#auth-email'));
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// A device signed in on the service whose account check fails: the check is said to have
// failed, never that the user is signed out; Retry and opening a page that needs the account
// ask again, with the device's own token.
test('a failed account check says so with Retry, is asked again when the Account or Garage page opens, and keeps the token', async () => {
  const email = 'still-in@example.com';
  bed.service.state.users.set(email, { password: 'correct horse', sync: { vehicles: { data: [{ id: 'v1', nickname: 'The van' }] } } });
  bed.service.state.devices.set('signed-in-device', { user: email });
  const release = holdNext(bed.service, 'GET', '/v1/me', { status: 503, body: { error: 'Ferranox is down for maintenance.' } });
  const from = bed.service.requests.length;
  const { page, problems } = await bed.open({ storage: { 'fx.token': 'signed-in-device', 'fx.holder': email } });
  const unreachable = async (why, where) => {
    await page.waitForSelector('[data-act="account-retry"]');
    assert.equal(await text(page, '#page .card b'), "Couldn't reach Ferranox", where);
    if (why) assert.equal(await text(page, '#page .card p'), why, where);
    assert.ok(!(await text(page, '#page')).includes('Sign in'), `${where}: not said as signed out`);
    assert.notEqual(await text(page, '#subtitle'), 'Sign in to sync your garage and AI.', where);
  };
  await goTo(page, 'account');
  assert.equal(await text(page, '#page .card'), 'Loading your Ferranox account…');
  release();
  await unreachable('Ferranox is down for maintenance.', 'the start-up check');
  assert.deepEqual(await toasts(page), [], 'said once, on the page');

  // Retry with no network yet, then the Garage page opened: asked again each time.
  await page.evaluate((url) => localStorage.setItem('fx.apiBase', url), bed.deadUrl);
  await page.click('[data-act="account-retry"]');
  await page.waitForSelector('[data-act="account-retry"]');
  await unreachable('', 'no network');
  await page.evaluate((url) => localStorage.setItem('fx.apiBase', url), bed.service.url);
  bed.service.next('GET', '/v1/me', { status: 500, text: '' });
  await goTo(page, 'garage');
  await unreachable('Something went wrong. Please try again.', 'the Garage page');
  await page.click('[data-act="account-retry"]');
  await page.waitForSelector('.vcard');
  assert.deepEqual(await texts(page, '.vcard b'), ['The van']);
  await goTo(page, 'account');
  assert.equal(await text(page, '.plan-hero b'), email);

  const asked = bed.service.requests.slice(from);
  assert.deepEqual(asked.filter((r) => r.path === '/v1/me').map((r) => r.token), ['signed-in-device', 'signed-in-device', 'signed-in-device']);
  assert.ok(!asked.some((r) => r.path === '/v1/devices'), 'no new registration');
  assert.equal(await stored(page, 'fx.token'), 'signed-in-device');
  assert.deepEqual(problems.list().filter((p) => !p.includes(bed.deadUrl)), []);
  await page.close();
});

test('no service: registration failure and an unreachable service', async () => {
  // Held until the page is open, so that the start-up check is the one that fails.
  const release = holdNext(bed.service, 'POST', '/v1/devices', { status: 503, body: {} });
  const { page, problems } = await bed.open();
  await goTo(page, 'account');
  release();
  await page.waitForSelector('[data-act="account-retry"]');
  assert.equal(await text(page, '#page .card p'), "Couldn't connect to Ferranox. Check your internet connection.");
  bed.service.next('POST', '/v1/devices', { status: 200, body: { nothing: true } });
  const mark = bed.service.requests.length;
  await page.click('[data-act="account-retry"]');
  await waitUntil(() => calls(bed.service, mark).length === 1, 'the second registration');
  await page.waitForSelector('[data-act="account-retry"]');
  assert.equal(await text(page, '#page .card p'), "Couldn't connect to Ferranox. Check your internet connection.");

  // Unreachable: the browser's own network error, whatever its words.
  await page.evaluate((url) => localStorage.setItem('fx.apiBase', url), bed.deadUrl);
  await page.click('[data-act="account-retry"]');
  await page.waitForFunction(() => {
    const e = document.querySelector('#page .card p');
    return e && !e.textContent.startsWith("Couldn't connect");
  });
  assert.notEqual(await text(page, '#page .card p'), '');
  assert.equal(await stored(page, 'fx.token'), null);
  // The refused connection is the only problem seen.
  assert.deepEqual(problems.list().filter((p) => !p.includes(bed.deadUrl)), []);
  await page.close();
});

test('the whole way: register, sign in, add a van by plate, make it active, ask, sign out', async () => {
  const { page, problems } = await bed.open();
  const toastSeen = await watchToasts(page);
  await showSignIn(page);
  await page.click('[data-act="auth-toggle"]');
  await submitAuth(page, 'flow@example.com', 'a long password');
  await toastSeen('ok', 'Signed in as flow@example.com.');
  await page.click('[data-act="signout"]');
  await toastSeen('ok', 'Signed out.');
  await page.click('[data-act="auth-toggle"]');
  await submitAuth(page, 'flow@example.com', 'a long password');
  await toastSeen('ok', 'Signed in as flow@example.com.');

  await goTo(page, 'garage');
  await page.waitForSelector('.card.empty');
  await page.click('[data-act="add-open"]');
  await page.fill('#add-reg', 'ab12 cde');
  await page.click('[data-act="add-lookup"]');
  await page.waitForSelector('[data-act="add-confirm"]:not(:disabled)');
  await page.click('[data-act="add-confirm"]');
  await toastSeen('ok', '2019 Ford Transit Custom added to your garage.');
  await page.waitForSelector('.vcard.active');
  await page.click('.vcard [data-act="set-active"]');
  await page.waitForSelector('.vcard:not(.active)');
  await page.click('.vcard [data-act="set-active"]');
  await page.waitForSelector('.vcard.active');
  const [van] = bed.service.state.users.get('flow@example.com').sync.vehicles.data;
  assert.equal(await stored(page, 'fx.activeVehicle'), van.id);

  await goTo(page, 'assistant');
  assert.equal(await text(page, '#subtitle'), 'Answers tailored to 2019 Ford Transit Custom.');
  await page.fill('#chat-input', 'When is the cambelt due?');
  await page.press('#chat-input', 'Enter');
  await page.waitForSelector('.bubble.bot:not(:has(.typing))');
  const asked = bed.service.requests.filter((r) => r.path === '/v1/ai').at(-1).body.contents;
  assert.ok(asked[0].parts[0].text.endsWith(" The user's vehicle is a 2019 Ford Transit Custom, Diesel, 1995cc, 84,512 miles."));
  assert.deepEqual(asked.at(-1), { role: 'user', parts: [{ text: 'When is the cambelt due?' }] });

  await goTo(page, 'account');
  await page.click('[data-act="signout"]');
  await toastSeen('ok', 'Signed out.');
  await goTo(page, 'assistant');
  assert.ok(await page.$('.chat-empty'), 'the conversation went with the account');
  assert.equal(await text(page, '.asst-head .pill'), 'Pick a vehicle');
  assert.equal(await stored(page, 'fx.activeVehicle'), null);
  assert.deepEqual(bed.service.state.users.get('flow@example.com').sync.vehicles.data, [van], 'the garage stays on the service');
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('Enter in the e-mail or the password field sends the form, in either mode, once while it waits', async () => {
  const { page, problems } = await bed.open();
  await page.setViewportSize(SMALLEST);
  await showSignIn(page);
  bed.service.state.users.set('keys@example.com', { password: 'correct horse', sync: {} });
  for (const [mode, field, email, path] of [
    ['signin', '#auth-pass', 'keys@example.com', '/v1/auth/login'],
    ['signin', '#auth-email', 'keys@example.com', '/v1/auth/login'],
    ['register', '#auth-pass', 'keys-new@example.com', '/v1/auth/register'],
    ['register', '#auth-email', 'keys-newer@example.com', '/v1/auth/register'],
  ]) {
    if ((await page.$eval('.auth h2', (e) => e.textContent)).startsWith('Sign in') !== (mode === 'signin')) await page.click('[data-act="auth-toggle"]');
    await page.fill('#auth-email', email);
    await page.fill('#auth-pass', 'correct horse');
    // Held, so a second Enter comes while the first is under way.
    const release = holdNext(bed.service, 'POST', path, (r) => ({ status: 200, body: { user: { email: r.body.email } } }));
    const mark = bed.service.requests.length;
    await page.press(field, 'Enter');
    await page.waitForSelector('[data-act="auth-submit"]:disabled .spin');
    // The form is drawn again without the password: typed anew, it must still wait its turn.
    await page.fill('#auth-pass', 'correct horse');
    await page.press(field, 'Enter');
    release();
    await page.waitForSelector('.plan-hero');
    assert.deepEqual(calls(bed.service, mark), [`POST ${path}`], `${mode}, Enter in ${field}`);
    assert.deepEqual(bed.service.requests.at(-1).body, { email, password: 'correct horse' });
    assert.equal(await text(page, '.plan-hero b'), email);
    await page.click('[data-act="signout"]');
    await page.waitForSelector('#auth-email');
  }
  // Enter with a field left empty says so, as the button does.
  const mark = bed.service.requests.length;
  await page.fill('#auth-email', 'keys@example.com');
  await page.press('#auth-email', 'Enter');
  await page.waitForSelector('.auth .err');
  assert.equal(await text(page, '.auth .err'), 'Enter your email and password.');
  assert.deepEqual(calls(bed.service, mark), []);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('a sign-out that takes time shows it is under way and takes no second click', async () => {
  const { page, problems } = await bed.open();
  await page.setViewportSize(SMALLEST);
  await signIn(bed, page, 'slow-out@example.com');
  const toastSeen = await watchToasts(page);
  for (const [reply, after] of [
    [{ status: 503, body: { error: 'Ferranox is down for maintenance.' } }, 'bad: Ferranox is down for maintenance.'],
    [{ status: 200, body: { user: null } }, 'ok: Signed out.'],
  ]) {
    const release = holdNext(bed.service, 'POST', '/v1/auth/logout', reply);
    const mark = bed.service.requests.length;
    await page.click('[data-act="signout"]');
    await page.waitForSelector('[data-act="signout"]:disabled .spin');
    // A second press, by mouse and by the action itself, while the first is under way.
    await page.click('[data-act="signout"]', { force: true });
    await page.evaluate(async () => {
      const { ACTIONS } = await import('/js/frame.js');
      ACTIONS.signout(document.querySelector('[data-act="signout"]'), new MouseEvent('click'));
    });
    release();
    const [kind, words] = after.split(': ');
    await toastSeen(kind, words);
    assert.deepEqual(calls(bed.service, mark), ['POST /v1/auth/logout'], after);
    if (kind === 'bad') {
      await page.waitForSelector('[data-act="signout"]:not(:disabled)');
      assert.equal(await page.$('[data-act="signout"] .spin'), null, 'a failed sign-out can be tried again');
      assert.equal(await text(page, '.plan-hero b'), 'slow-out@example.com');
    }
  }
  await page.waitForSelector('#auth-email');
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('a long e-mail stays inside its card and its toast, and the window never scrolls sideways', async () => {
  const { page, problems } = await bed.open();
  await page.setViewportSize(SMALLEST);
  const email = `${longWord(400, 'k')}@example.com`;
  await signIn(bed, page, email);
  await page.waitForSelector('.toast');
  assert.deepEqual(await sideways(page), []);
  assert.deepEqual(await outside(page, '.plan-hero', { within: '.plan-hero' }), []);
  assert.deepEqual(await outside(page, '.toast', { within: '.toast' }), []);
  assert.ok(await tallest(page, '.toast') < SMALLEST.height / 4, 'the toast covers a small part of the window');
  // The service's e-mail is cut, its tooltip holding it whole; the page's own words show.
  assert.deepEqual(await cutOff(page, '.toast'), []);
  assert.match(await text(page, '.toast > span'), /^Signed in as k+…\.$/);
  assert.equal(await page.getAttribute('.toast > span > [title]', 'title'), email);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// Signed in as three users and out between, at 1000 x 660: no more than three toasts, the
// oldest gone first, the same one shown once, and Sign out takes the click. The page's clock
// stands still meanwhile, so that no toast runs out of time on a slow run.
test('quick sign-ins and sign-outs show at most three toasts, each once, and leave Sign out to the click', async () => {
  const start = Date.UTC(2025, 0, 1);
  const { page, problems } = await bed.open({ before: (p) => p.clock.install({ time: start }) });
  try {
    await page.setViewportSize(SMALLEST);
    await showSignIn(page);
    // An installed clock runs on with real time until paused, and may only be paused at a time
    // still to come.
    await page.clock.pauseAt(start + 3600000);
    const users = ['one@example.com', 'two@example.com', 'three@example.com'];
    for (const [i, email] of users.entries()) {
      await signIn(bed, page, email);
      if (i < users.length - 1) {
        await page.click('[data-act="signout"]');
        await page.waitForSelector('#auth-email');
      }
    }
    assert.deepEqual(await toasts(page), ['Signed in as two@example.com.', 'Signed out.', 'Signed in as three@example.com.']);
    const onTop = await page.$eval('[data-act="signout"]', (b) => {
      const r = b.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return hit === b || b.contains(hit);
    });
    assert.ok(onTop, 'nothing stands over Sign out');
    await page.click('[data-act="signout"]');
    await page.waitForSelector('#auth-email');
    assert.deepEqual(await toasts(page), ['Signed in as two@example.com.', 'Signed in as three@example.com.', 'Signed out.']);
    assert.deepEqual(problems.list(), []);
  } finally {
    // The clock is the whole browser context's: it runs on for the tabs of the tests after.
    await page.clock.resume();
    await page.close();
  }
});
