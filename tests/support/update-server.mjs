// A loopback update server for window and browser tests: publishes a web bundle signed with a
// test key of its own, as the update server does (manifest.json, manifest.sig, <version>/<path>).
import { createServer } from 'node:http';
import { createHash, createPrivateKey, createPublicKey, sign } from 'node:crypto';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, sep } from 'node:path';

// Ed25519 from a fixed seed, so every run signs with the same test key.
const SEED = Buffer.alloc(32, 7);
const PRIVATE = createPrivateKey({
  key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), SEED]),
  format: 'der',
  type: 'pkcs8',
});
// The loader's form of the public key: Base64 of its 32 raw bytes.
export const TEST_PUBLIC_KEY = createPublicKey(PRIVATE).export({ format: 'der', type: 'spki' }).subarray(12).toString('base64');

// Every file of a folder: relative path (with '/') -> bytes.
export function folderFiles(root) {
  const out = {};
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      if (statSync(p).isDirectory()) walk(p);
      else out[relative(root, p).split(sep).join('/')] = readFileSync(p);
    }
  };
  walk(root);
  return out;
}

export function signedBundle(version, files) {
  const hashes = {};
  for (const path of Object.keys(files).sort()) hashes[path] = createHash('sha256').update(files[path]).digest('hex');
  const manifest = Buffer.from(JSON.stringify({ version, min_loader: '0.2.0', files: hashes }, null, 2) + '\n');
  const signature = sign(null, manifest, PRIVATE).toString('base64') + '\n';
  return { version, manifest, signature, files };
}

// Resolves with { url, requests, publish(bundle), close() }; url ends with "/channel/stable/".
export async function startUpdateServer() {
  const routes = new Map();
  const requests = [];
  // While held, requests wait (as on a slow network) until release().
  let held = null;
  const server = createServer(async (req, res) => {
    requests.push({ path: req.url, userAgent: req.headers['user-agent'] });
    if (held) await held.promise;
    const body = routes.get(req.url);
    if (body === undefined) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Length': body.length }).end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}/channel/stable/`;
  const prefix = '/channel/stable/';
  return {
    url,
    requests,
    publish(bundle) {
      routes.set(prefix + 'manifest.json', bundle.manifest);
      routes.set(prefix + 'manifest.sig', Buffer.from(bundle.signature));
      for (const [path, bytes] of Object.entries(bundle.files)) routes.set(`${prefix}${bundle.version}/${path}`, bytes);
    },
    hold() {
      let release;
      const promise = new Promise((r) => { release = r; });
      held = { promise, release };
    },
    release() {
      if (held) held.release();
      held = null;
    },
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
