// The Account page: sign in, create an account, sign out. The account is loaded
// once at start-up and again whenever a page that needs it opens and finds none.
import { $, esc, icon, errText, readStored, writeStored, removeStored } from './ui.js';
import { S, pages, ACTIONS, hooks, render, toast, serviceText, errPart } from './frame.js';
import * as FX from './ferranox.js';
import { forgetGarage } from './garage.js';
import { forgetChat } from './assistant.js';

Object.assign(S, {
  account: null,
  accountBusy: false,
  accountErr: '', // why the last check failed while no account is known
  authMode: 'signin',
  authEmail: '',
  authErr: '',
  authPending: false,
  signingOut: false, // a sign-out is under way
});

const MSG = {
  missing: 'Enter your email and password.',
  signedIn: (email) => ['Signed in as ', email ? serviceText(email) : 'your account', '.'],
  signedOut: 'Signed out.',
  notSignedOut: "Ferranox didn't confirm the sign-out, so you're still signed in. Please try again.",
  unreachable: "Couldn't reach Ferranox",
};

// The pages drawn from the account: each is drawn again when a check ends.
const NEEDS_ACCOUNT = new Set(['account', 'garage']);

const userEmail = (a) => (a && a.user && typeof a.user.email === 'string' ? a.user.email : '');

// Whose garage, active vehicle and chat this computer holds: the e-mail of the user last
// signed in, kept across starts, or null after a sign-out. Another user must not see them.
const HOLDER_KEY = 'fx.holder';
let holder = readStored(HOLDER_KEY);

function forgetHeld() {
  forgetGarage();
  forgetChat();
}

function setHolder(user) {
  holder = user;
  if (user === null) removeStored(HOLDER_KEY);
  else writeStored(HOLDER_KEY, user);
}

// Every account answer goes through here. A signed-in user other than the holder means the
// holder's vehicles and conversation go, here and in storage; the same user keeps them.
// An answer without a user (the device unlinked elsewhere) leaves them to whoever signs in.
function takeAccount(a) {
  S.account = a;
  if (!FX.isSignedIn(a)) return;
  const user = userEmail(a);
  if (holder !== null && user !== holder) forgetHeld();
  setHolder(user);
}

// A check that fails is not a signed-out account: the device may well be signed in. With no
// account known yet, the pages that need one say the check failed; one loaded before stays.
export async function loadAccount() {
  if (S.accountBusy) return;
  S.accountBusy = true;
  S.accountErr = '';
  try {
    takeAccount(await FX.me());
  } catch (e) {
    if (S.account === null) S.accountErr = errText(e);
    else if (S.page === 'account') toast(errPart(e), 'bad');
  }
  S.accountBusy = false;
  if (NEEDS_ACCOUNT.has(S.page)) render();
}

// What a page that needs the account shows while none is known, or null once one is: the
// check under way, or the failed one with Retry.
function accountPending() {
  if (S.account !== null) return null;
  if (S.accountErr) {
    return `<div class="card empty account-unreachable">${icon('alert')}<b>${esc(MSG.unreachable)}</b>` +
      `<p>${esc(S.accountErr)}</p>` +
      `<button type="button" class="btn primary" data-act="account-retry">${icon('refresh')}Retry</button></div>`;
  }
  if (!S.accountBusy) setTimeout(loadAccount, 0);
  return '<div class="card"><div class="row-flex"><span class="spin"></span><span>Loading your Ferranox account…</span></div></div>';
}

function accountSignIn() {
  const reg = S.authMode === 'register';
  const pass = reg
    ? '<input id="auth-pass" class="field" type="password" autocomplete="new-password" placeholder="At least 8 characters">'
    : '<input id="auth-pass" class="field" type="password" autocomplete="current-password">';
  const busy = S.authPending ? ' disabled' : '';
  return '<div class="grid g2">' +
    '<div class="card auth">' +
    `<h2>${reg ? 'Create your Ferranox account' : 'Sign in to Ferranox'}</h2>` +
    '<p class="muted">One account across your phone and this computer — garage and AI assistant, everywhere.</p>' +
    '<label class="fld"><span>Email</span>' +
    `<input id="auth-email" class="field" type="email" autocomplete="username" placeholder="you@example.com" value="${esc(S.authEmail)}"></label>` +
    `<label class="fld"><span>Password</span>${pass}</label>` +
    (S.authErr ? `<div class="err">${esc(S.authErr)}</div>` : '') +
    `<button type="button" class="btn primary big" data-act="auth-submit"${busy}>${S.authPending ? '<span class="spin"></span>' : ''}${reg ? 'Create account' : 'Sign in'}</button>` +
    `<p class="hint">${reg ? 'Already have an account?' : "Don't have an account?"} ` +
    `<button type="button" class="link" data-act="auth-toggle">${reg ? 'Sign in' : 'Create one'}</button></p>` +
    '<p class="hint">By continuing you agree to the <button type="button" class="link" data-act="terms">Terms</button>' +
    ' and <button type="button" class="link" data-act="privacy">Privacy Policy</button>.</p>' +
    '</div>' +
    '<div class="card"><h2>With an account</h2><ul class="benefit-list">' +
    `<li>${icon('check')}<span>Your garage and history sync from the phone app</span></li>` +
    `<li>${icon('check')}<span>The AI mechanic assistant</span></li>` +
    '</ul></div></div>';
}

function accountSignedIn() {
  const email = userEmail(S.account);
  return '<div class="card plan-hero"><div class="plan-head"><div>' +
    '<small class="muted">Signed in as</small>' +
    `<div><b>${email ? esc(email) : 'Your account'}</b></div>` +
    '</div></div></div>' +
    '<div class="card mt"><h2>Account</h2>' +
    '<div class="set-row"><div><b>Terms of Service</b></div><button type="button" class="btn sm" data-act="terms">Open</button></div>' +
    '<div class="set-row"><div><b>Privacy Policy</b></div><button type="button" class="btn sm" data-act="privacy">Open</button></div>' +
    '<div class="set-row"><div><b>Sign out</b><small>On this computer</small></div>' +
    `<button type="button" class="btn sm ghost" data-act="signout"${S.signingOut ? ' disabled' : ''}>` +
    `${S.signingOut ? '<span class="spin"></span>' : icon('logout')}Sign out</button></div>` +
    '</div>';
}

function pageAccount() {
  const pending = accountPending();
  if (pending !== null) return pending;
  return FX.isSignedIn(S.account) ? accountSignedIn() : accountSignIn();
}

pages.account = pageAccount;
Object.assign(hooks, { loadAccount, accountPending, isSignedIn: FX.isSignedIn });
// Opening a page that needs the account after a failed check asks again: its draw finds no
// failure and starts the check.
for (const page of NEEDS_ACCOUNT) {
  hooks.visit[page] = () => {
    if (S.account === null) S.accountErr = '';
  };
}

Object.assign(ACTIONS, {
  'account-retry'() {
    loadAccount();
    render();
  },
  'auth-toggle'() {
    S.authMode = S.authMode === 'register' ? 'signin' : 'register';
    S.authErr = '';
    render();
  },
  async 'auth-submit'() {
    if (S.authPending) return;
    const emailEl = $('#auth-email');
    const passEl = $('#auth-pass');
    const email = emailEl ? emailEl.value.trim() : '';
    const password = passEl ? passEl.value : '';
    S.authEmail = email;
    if (!email || !password) {
      S.authErr = MSG.missing;
      render();
      return;
    }
    S.authPending = true;
    S.authErr = '';
    render();
    try {
      takeAccount(S.authMode === 'register' ? await FX.register(email, password) : await FX.login(email, password));
      S.authPending = false;
      S.authErr = '';
      S.authEmail = '';
      toast(MSG.signedIn(userEmail(S.account)), 'ok');
    } catch (e) {
      S.authPending = false;
      S.authErr = errText(e);
    }
    render();
  },
  // Only a sign-out the service confirmed is one: otherwise the device stays linked there,
  // so the page keeps showing the account and says so.
  async signout() {
    if (S.signingOut) return;
    S.signingOut = true;
    render();
    let a;
    try {
      a = await FX.logout();
      if (FX.isSignedIn(a)) throw new Error(MSG.notSignedOut);
    } catch (e) {
      S.signingOut = false;
      toast(errPart(e), 'bad');
      render();
      return;
    }
    S.signingOut = false;
    S.account = a;
    forgetHeld();
    setHolder(null);
    toast(MSG.signedOut, 'ok');
    render();
  },
  terms() {
    FX.openSite('/terms');
  },
  privacy() {
    FX.openSite('/privacy');
  },
});
