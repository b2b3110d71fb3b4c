// The secret scan every launch ends with finds a secret wherever the program could leave one: a
// file under its home folder, the page's console, its own environment. A secret put in each place
// on purpose must fail close(), named by where it was found and never quoted.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launch, stopDisplay, findSecrets } from '../harness.mjs';

after(() => stopDisplay());

test('the scan reads UTF-8 and UTF-16 text and never quotes the secret', () => {
  const secrets = new Map([['hunter2-passphrase', 'the key passphrase']]);
  const hits = findSecrets(secrets, [
    { where: 'a', data: 'nothing here' },
    { where: 'b', data: Buffer.from('x hunter2-passphrase y') },
    { where: 'c', data: Buffer.from('..hunter2-passphrase..', 'utf16le') },
  ]);
  assert.deepEqual(hits, ['the key passphrase found in b', 'the key passphrase found in c']);
});

test('a secret left in the home folder, the console or the environment fails the launch', async () => {
  const planted = [
    {
      place: 'the home folder',
      secret: 'planted-in-a-file-7f3a',
      plant: async (app) => {
        mkdirSync(path.join(app.home, '.config', 'Orvanta Desktop'), { recursive: true });
        writeFileSync(path.join(app.home, '.config', 'Orvanta Desktop', 'notes.txt'), 'planted-in-a-file-7f3a');
      },
      want: /found in \.config\/Orvanta Desktop\/notes\.txt in the home folder/,
    },
    {
      place: 'the page console',
      secret: 'planted-in-the-console-91c2',
      plant: async (app) => app.page.evaluate(() => console.log('token planted-in-the-console-91c2')),
      want: /found in the page console/,
    },
    {
      place: 'the environment',
      secret: 'planted-in-the-environment-5d0e',
      env: { ORVANTA_PLANTED: 'planted-in-the-environment-5d0e' },
      want: /found in \/proc\/\d+\/environ/,
    },
  ];
  for (const p of planted) {
    const home = mkdtempSync(path.join(tmpdir(), 'orvanta-e2e-scan-'));
    try {
      const app = await launch({ home, secrets: [p.secret], env: p.env });
      if (p.plant) await p.plant(app);
      // Give the console message time to arrive over the debugging connection.
      await new Promise((r) => setTimeout(r, 200));
      await assert.rejects(app.close(), (e) => {
        assert.match(e.message, /secrets left behind/, p.place);
        assert.match(e.message, p.want, p.place);
        assert.ok(!e.message.includes(p.secret), 'the failure quotes the secret');
        return true;
      });
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  }
});
