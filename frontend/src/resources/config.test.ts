import { describe, expect, it } from 'vitest';
import { DESTINATION_CONNECTORS, SOURCE_CONNECTORS } from '../pipeline/connectors';
import { aboutMissingFileName, configFields, configFromForm, formFromConfig, matchSchema, suggestedFileName, withoutMasked } from './config';

const http = configFields('source', 'http');
const webhook = configFields('destination', 'webhook');

describe('the configuration sent from a form', () => {
  it.each([
    {
      name: 'a POST with a form body sends form and omits the hidden json_body',
      fields: http,
      values: { method: 'POST', url: 'https://api.test/x', auth_type: 'none', query: [], headers: [], body_type: 'form', form: [{ key: ' a ', value: '1' }, { key: ' ', value: 'dropped' }] },
      expected: { method: 'POST', url: 'https://api.test/x', auth_type: 'none', query: [], headers: [], body_type: 'form', form: [{ key: 'a', value: '1' }] },
    },
    {
      name: 'a GET leaves out every POST field',
      fields: http,
      values: { method: 'GET', url: 'u', auth_type: 'none', query: [{ key: 'q', value: 'v' }], headers: [] },
      expected: { method: 'GET', url: 'u', auth_type: 'none', query: [{ key: 'q', value: 'v' }], headers: [] },
    },
    {
      name: 'a header row with an empty value sends the name only',
      fields: webhook,
      values: { url: 'u', method: 'PUT', auth_type: 'none', headers: [{ key: 'X-Trace', value: '' }, { key: 'X-Env', value: 'prod' }] },
      expected: { url: 'u', method: 'PUT', auth_type: 'none', header_names: ['X-Trace', 'X-Env'], headers: { 'X-Env': 'prod' } },
    },
    {
      name: 'an empty secret is left out, numbers become numbers, an empty number is left out',
      fields: configFields('source', 'postgis'),
      values: { host: 'db', port: '', ssl_mode: 'require', database: 'gis', username: 'ada', password: '  ' },
      expected: { host: 'db', ssl_mode: 'require', database: 'gis', username: 'ada' },
    },
    {
      name: 'a typed secret is sent, checkboxes are booleans, a missing field takes its default',
      fields: configFields('source', 's3'),
      values: { endpoint: '', bucket: 'b', access_key: 'AK', secret_key: 'SK', path_style: false },
      expected: { endpoint: '', region: 'us-east-1', bucket: 'b', access_key: 'AK', secret_key: 'SK', path_style: false },
    },
    {
      name: 'fields of another authentication are left out',
      fields: configFields('source', 'azureblob'),
      values: { auth_type: 'account_key', account: 'acc', sas_token: 'stale', account_key: 'k', container: '' },
      expected: { auth_type: 'account_key', account: 'acc', account_key: 'k', container: '' },
    },
  ])('$name', ({ fields, values, expected }) => {
    expect(configFromForm(fields, values as never)).toEqual(expected);
  });
});

describe('the form values of a stored record', () => {
  it.each([
    {
      name: 'never a secret, numbers and checkboxes typed',
      fields: configFields('destination', 'sqlserver'),
      stored: { host: 'h', port: '1444', password: 'x', PassWord: 'y', trust_server_certificate: true, has_password: true },
      expected: { host: 'h', port: 1444, encrypt_mode: 'required', trust_server_certificate: true },
    },
    {
      name: 'headers from header_names, empty values kept as rows',
      fields: webhook,
      stored: { url: 'u', header_names: ['A', 'B'], headers: { B: '2' } },
      expected: { url: 'u', method: 'POST', auth_type: 'none', headers: [{ key: 'A', value: '' }, { key: 'B', value: '2' }] },
    },
    {
      name: 'headers from the object when there are no names',
      fields: webhook,
      stored: { headers: { C: '3' } },
      expected: { method: 'POST', auth_type: 'none', headers: [{ key: 'C', value: '3' }] },
    },
  ])('$name', ({ fields, stored, expected }) => {
    expect(formFromConfig(fields, stored)).toEqual(expected);
  });
});

describe('the connector tables', () => {
  it('describe every type of the palettes', () => {
    for (const c of SOURCE_CONNECTORS) expect(configFields('source', c.type).length, c.type).toBeGreaterThan(0);
    for (const c of DESTINATION_CONNECTORS) expect(configFields('destination', c.type).length, c.type).toBeGreaterThan(0);
    expect(configFields('source', 'qfieldcloud').length).toBe(3);
    expect(configFields('source', 'merginmaps').length).toBe(3);
  });
});

describe('masked values', () => {
  it('leaves out every value that came back masked, at any depth', () => {
    expect(withoutMasked({ url: 'https://x/?k=orv_••••••••••abcd', method: 'GET', query: [{ key: 'k', value: '••••' }], headers: [] })).toEqual({ method: 'GET', headers: [] });
  });
});

describe('suggestions and matching', () => {
  it.each([
    ['Parcels 2024 (final)', 'gpkg', 'parcels-2024-final.gpkg'],
    ['Parcels 2024 (final)', 'GeoPackage', 'parcels-2024-final.gpkg'],
    ['  Roads / Main ', 'ESRI Shapefile', 'roads-main.shp'],
    ['x'.repeat(79) + ' y', 'cog', 'x'.repeat(79) + '.tif'],
    ['Ünïcode!!', 'flatgeobuf', 'n-code.fgb'],
    ['***', 'gpkg', ''],
    ['Parcels', 'parquet', ''],
  ])('%s with %s suggests "%s"', (name, format, expected) => {
    expect(suggestedFileName(name, format)).toBe(expected);
  });

  it.each([
    ['PUBLIC', ['public', 'field'], 'public'],
    [' Field ', ['public', 'field'], 'field'],
    ['other', ['public'], undefined],
    ['', ['public'], undefined],
  ])('schema %s among %j is %s', (typed, list, expected) => {
    expect(matchSchema(typed, list)).toBe(expected);
  });
});

describe('messages about a missing file name', () => {
  it.each([
    ['Save as parcels.gpkg?', true],
    ['Conversion finished. Delivery was not run. Enter the required destination details.', true],
    ['The object key is required.', true],
    ['Conversion finished. Delivery did not complete. Remote path missing.', true],
    ['Enter a blob path; we suggest one.', true],
    ['Conversion finished. Delivery did not complete. The bucket refused the object.', false],
    ['Save as Job failed.', false],
    ['', false],
  ])('%s → %s', (message, expected) => {
    expect(aboutMissingFileName(message)).toBe(expected);
  });
});
