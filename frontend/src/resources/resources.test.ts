import { describe, expect, it } from 'vitest';
import type { SavedResource } from '../records';
import { settle } from '../testing/fake-bridge';
import { $, bootPage, choose, shown, startingBridge } from '../testing/page';

const nav = (page: string) => document.querySelector<HTMLButtonElement>(`[data-nav="${page}"]`)!.click();
const input = (id: string) => $(id) as HTMLInputElement;
const dialogButton = (label: string) =>
  Array.from(document.querySelectorAll<HTMLButtonElement>('[role="dialog"] button')).find((b) => b.textContent === label)!;
const rowButton = (label: string, name: string) => document.querySelector<HTMLButtonElement>(`button[aria-label="${label} ${name}"]`)!;
const cells = (prefix: string) => Array.from(document.querySelectorAll(`#${prefix}-table tbody tr`)).map((tr) => Array.from(tr.querySelectorAll('td')).map((td) => td.textContent));
const type = (id: string, value: string) => {
  const el = input(id);
  el.value = value;
  el.dispatchEvent(new Event('input'));
  el.dispatchEvent(new Event('change'));
};

const PARCELS: SavedResource = { id: 'src-1', name: 'City parcels', type: 'postgis', configuration: { host: 'db.test', port: 5432, database: 'gis', username: 'ada', has_password: true } };
const FEED: SavedResource = { id: 'src-2', name: 'Feed', type: 'url', configuration: { url: 'https://x.test/data?key=orv_••••••••••abcd' } };
const BUCKET: SavedResource = { id: 'dst-1', name: '', type: 's3', configuration: { bucket: 'exports', has_secret_key: true } };

async function page(fragment: string, setup = (b: ReturnType<typeof startingBridge>) => b) {
  const bridge = setup(startingBridge().answer('ListSources', [PARCELS, FEED]).answer('ListDestinations', [BUCKET]));
  const p = await bootPage(bridge, fragment);
  await settle();
  return { bridge, ...p };
}

describe('the Sources and Destinations pages', { timeout: 20000 }, () => {
  it('list the records with their type labels, or the empty text', async () => {
    await page('#/sources');
    expect(shown('view-sources')).toBe(true);
    expect(cells('src')).toEqual([
      ['City parcels', 'PostGIS', 'EditTestDelete'],
      ['Feed', 'URL', 'EditTestDelete'],
    ]);
    const { bridge } = await page('#/destinations', (b) => b);
    expect(cells('dst')).toEqual([['Untitled', 'S3', 'EditTestDelete']]);
    bridge.answer('ListDestinations', []);
    nav('sources');
    await settle();
    nav('destinations');
    await settle();
    expect(cells('dst')).toEqual([['No destinations yet.']]);
  });

  it('offer every connector type, account connections included', async () => {
    await page('#/sources');
    const types = [...document.querySelectorAll<HTMLOptionElement>('#src-type option')].map((o) => o.value);
    expect(types.length).toBe(18);
    expect(types.slice(-2)).toEqual(['qfieldcloud', 'merginmaps']);
    choose('src-type', 'merginmaps');
    $('src-add').click();
    expect(input('rs-type').value).toBe('Mergin Maps');
    expect(input('rs-url').value).toBe('https://app.merginmaps.com/');
  });

  it('add a record of the chosen type with the form’s configuration', async () => {
    const { bridge } = await page('#/destinations', (b) => b.answer('CreateDestination', { ...BUCKET, id: 'dst-9', name: 'Exports' }));
    choose('dst-type', 'sftp');
    $('dst-add').click();
    expect(document.querySelector('#pd-resource-modal h2')?.textContent).toBe('Add Destination');
    expect(input('rs-type').value).toBe('SFTP');
    type('rs-name', '  Exports ');
    type('rs-host', 'sftp.test');
    type('rs-username', 'ada');
    type('rs-password', 'pw');
    choose('rs-auth-method', 'private_key');
    expect(shown('rs-password')).toBe(false);
    type('rs-private-key', 'KEY');
    dialogButton('Save').click();
    await settle();
    expect(bridge.callsOf('CreateDestination')).toEqual([
      ['Exports', 'sftp', { host: 'sftp.test', port: 22, auth_method: 'private_key', username: 'ada', private_key: 'KEY', base_directory: '' }],
    ]);
    expect(document.getElementById('pd-resource-modal')).toBeNull();
  });

  it('edit without a typed secret: no secret filled, blank-to-keep labels, Test uses the saved record', async () => {
    const { bridge } = await page('#/sources', (b) => b.answer('TestSavedSource', { ok: true, message: 'Reached the source.' }).answer('TestSource', { ok: true, message: 'Form OK' }));
    rowButton('Edit', 'City parcels').click();
    expect(input('rs-host').value).toBe('db.test');
    expect(input('rs-password').value).toBe('');
    expect(input('rs-password').placeholder).toBe('•••••••• / Saved');
    expect(document.querySelector('label[for="rs-password"]')?.textContent).toBe('Password (leave blank to keep)');
    dialogButton('Test').click();
    await settle();
    expect(bridge.callsOf('TestSavedSource')).toEqual([['src-1']]);
    expect($('rs-line').textContent).toBe('Reached the source.');
    expect($('rs-line').classList.contains('is-positive')).toBe(true);
    type('rs-password', 'new');
    dialogButton('Test').click();
    await settle();
    expect(bridge.callsOf('TestSource')).toEqual([['postgis', { host: 'db.test', port: 5432, ssl_mode: 'prefer', database: 'gis', username: 'ada', password: 'new' }]]);
  });

  it('never send a masked value back on save', async () => {
    const { bridge } = await page('#/sources', (b) => b.answer('UpdateSource', { ...FEED, name: 'Feed 2' }));
    rowButton('Edit', 'Feed').click();
    type('rs-name', 'Feed 2');
    dialogButton('Save').click();
    await settle();
    expect(bridge.callsOf('UpdateSource')).toEqual([['src-2', 'Feed 2', 'url', {}]]);
  });

  it.each([
    { name: 'an empty name', setup: (b: ReturnType<typeof startingBridge>) => b, typed: ' ', expected: 'Enter a source name.' },
    {
      name: 'a refused save names the scope and disables the writes',
      setup: (b: ReturnType<typeof startingBridge>) => b.fail('CreateSource', 'This token is missing the sources:write scope. (insufficient_scope, HTTP 403)'),
      typed: 'New',
      expected: 'Your token does not have permission to create saved Sources. Add the sources:write scope.',
    },
  ])('keep the dialog open on $name', async ({ setup, typed, expected }) => {
    const { store } = await page('#/sources', setup);
    $('src-add').click();
    type('rs-name', typed);
    type('rs-url', 'https://x.test/a.geojson');
    dialogButton('Save').click();
    await settle();
    expect($('rs-line').textContent).toBe(expected);
    expect(document.getElementById('pd-resource-modal')).not.toBeNull();
    if (typed === 'New') {
      expect(store.state.permissions.sourcesWrite).toBe(true);
      dialogButton('Cancel').click();
      await settle();
      expect(($('src-add') as HTMLButtonElement).disabled).toBe(true);
      expect(rowButton('Edit', 'Feed').disabled).toBe(true);
      expect($('src-scope').textContent).toBe('Your token does not have permission to save Sources. Add the sources:write scope.');
    }
  });

  it('show the scope hint and disabled writes when the token lacks the write scope', async () => {
    await page('#/destinations', (b) => b.answer('Identity', { authenticated: true, scopes: ['destinations:read', 'sources:read', 'sources:write'] }));
    expect(shown('dst-scope')).toBe(true);
    expect(($('dst-add') as HTMLButtonElement).disabled).toBe(true);
    nav('sources');
    await settle();
    expect(shown('src-scope')).toBe(false);
    expect(($('src-add') as HTMLButtonElement).disabled).toBe(false);
  });

  it('test a row and delete one after the confirmation', async () => {
    const { bridge } = await page('#/sources', (b) => b.answer('DeleteSource', null));
    const held = bridge.hold('TestSavedSource');
    rowButton('Test', 'Feed').click();
    await settle();
    expect($('src-status').textContent).toBe('Testing connection…');
    held.resolve({ ok: true, message: '' });
    await settle();
    expect($('src-status').textContent).toBe('Connection succeeded.');

    rowButton('Delete', 'Feed').click();
    expect(document.querySelector('[role="dialog"] h2')?.textContent).toBe('Delete source?');
    expect(document.querySelector('[role="dialog"] p')?.textContent).toBe('Delete “Feed”? Jobs that use it will need another connection.');
    bridge.answer('ListSources', [PARCELS]);
    dialogButton('Delete').click();
    await settle();
    expect(bridge.callsOf('DeleteSource')).toEqual([['src-2']]);
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(cells('src')).toEqual([['City parcels', 'PostGIS', 'EditTestDelete']]);
    expect($('src-status').textContent).toBe('Deleted.');
  });

  it('keep a failed delete in the dialog', async () => {
    await page('#/sources', (b) => b.fail('DeleteSource', 'Source not found. (not_found, HTTP 404)'));
    rowButton('Delete', 'Feed').click();
    dialogButton('Delete').click();
    await settle();
    expect($('src-delete-error').textContent).toBe('Source not found.');
    expect(document.querySelector('[role="dialog"]')).not.toBeNull();
  });
});
