// The configuration fields of every saved Source and Destination type, as descriptors for the
// form builder, and the rules that turn a form into the configuration sent to the server and a
// stored configuration back into form values. Secrets never travel from a stored record into a
// form: the server keeps them and flags them (has_password, ...) instead.

import type { FieldDescriptor, FormValue, FormValues, Pair, ShowWhen } from '../shell/form';
import { conditionsHold, isSecret } from '../shell/form';
import type { JsonObject } from '../records';

export type Kind = 'source' | 'destination';

const opts = (...pairs: [string, string][]) => pairs.map(([value, label]) => ({ value, label }));
const when = (key: string, value: string | string[]): ShowWhen => ({ key, value });

const url = (label: string, placeholder = 'https://example.com/'): FieldDescriptor => ({ key: 'url', label, input: 'url', placeholder });
const host: FieldDescriptor = { key: 'host', label: 'Host', placeholder: 'db.example.com' };
const port = (n: number): FieldDescriptor => ({ key: 'port', label: 'Port', type: 'number', default: n });
const database: FieldDescriptor = { key: 'database', label: 'Database' };
const username = (extra: Partial<FieldDescriptor> = {}): FieldDescriptor => ({ key: 'username', label: 'Username', ...extra });
const password = (extra: Partial<FieldDescriptor> = {}): FieldDescriptor => ({ key: 'password', label: 'Password', type: 'password', ...extra });
const token = (label: string, showWhen?: ShowWhen[]): FieldDescriptor => ({ key: 'token', label, type: 'password', showWhen });
const schemaOpt: FieldDescriptor = { key: 'schema', label: 'Default schema (optional)' };

// The API key trio of HTTP, OGC Features and STAC.
const apiKey = (cond: ShowWhen[]): FieldDescriptor[] => [
  { key: 'api_key_name', label: 'Key name', default: 'X-API-Key', showWhen: cond },
  { key: 'api_key', label: 'Value', type: 'password', showWhen: cond },
  { key: 'api_key_in', label: 'Send in', type: 'select', options: opts(['header', 'Header'], ['query', 'Query parameter']), default: 'header', showWhen: cond },
];

// Authentication of the OGC-style services (OGC Features, STAC).
const serviceAuth: FieldDescriptor[] = [
  {
    key: 'auth_type',
    label: 'Authentication',
    type: 'select',
    options: opts(['none', 'None'], ['basic', 'Basic username / password'], ['bearer', 'Bearer token'], ['api_key', 'API key']),
    default: 'none',
  },
  username({ showWhen: [when('auth_type', 'basic')] }),
  password({ showWhen: [when('auth_type', 'basic')] }),
  token('Token', [when('auth_type', 'bearer')]),
  ...apiKey([when('auth_type', 'api_key')]),
];

const postgis: FieldDescriptor[] = [
  host,
  port(5432),
  { key: 'ssl_mode', label: 'SSL mode', type: 'select', options: opts(...(['prefer', 'disable', 'allow', 'require', 'verify-ca', 'verify-full'].map((m) => [m, m]) as [string, string][])), default: 'prefer' },
  database,
  username(),
  password(),
];
const sqlserver = (withSchema: boolean): FieldDescriptor[] => [
  host,
  port(1433),
  { key: 'encrypt_mode', label: 'Encryption', type: 'select', options: opts(['required', 'Required'], ['optional', 'Optional'], ['disabled', 'Disabled']), default: 'required' },
  database,
  username(),
  password(),
  ...(withSchema ? [schemaOpt] : []),
  { key: 'trust_server_certificate', label: 'Trust server certificate', type: 'checkbox', default: false },
];
const mysql: FieldDescriptor[] = [host, port(3306), database, username(), password()];
const oracle: FieldDescriptor[] = [host, port(1521), { key: 'service_name', label: 'Service name' }, username(), password()];
const bigquery: FieldDescriptor[] = [
  { key: 'project', label: 'Project' },
  { key: 'password', label: 'JSON key', type: 'file', accept: '.json,application/json', placeholder: 'service-account.json' },
];
const snowflake: FieldDescriptor[] = [
  { key: 'account', label: 'Account identifier', placeholder: 'xy12345 or org-account' },
  username(),
  { key: 'warehouse', label: 'Warehouse' },
  { key: 'role', label: 'Role (optional)' },
  { key: 'auth_method', label: 'Authentication', type: 'select', options: opts(['password', 'Username / Password'], ['private_key', 'Private Key']), default: 'password' },
  password({ showWhen: [when('auth_method', 'password')] }),
  { key: 'private_key', label: 'Private key', type: 'textarea', secret: true, showWhen: [when('auth_method', 'private_key')] },
  { key: 'passphrase', label: 'Private-key passphrase', type: 'password', showWhen: [when('auth_method', 'private_key')] },
];
const s3 = (withPrefix: boolean): FieldDescriptor[] => [
  { key: 'endpoint', label: 'Endpoint', placeholder: 'Leave empty for AWS' },
  { key: 'region', label: 'Region', placeholder: 'us-east-1', default: 'us-east-1' },
  { key: 'bucket', label: 'Bucket' },
  ...(withPrefix ? [{ key: 'prefix', label: 'Base prefix (optional)' }] : []),
  { key: 'access_key', label: 'Access key', secret: true },
  { key: 'secret_key', label: 'Secret key', type: 'password' },
  { key: 'path_style', label: 'Use path-style addressing', type: 'checkbox', default: true },
];
const azure = (container: string, withPrefix: boolean): FieldDescriptor[] => [
  { key: 'auth_type', label: 'Authentication', type: 'select', options: opts(['sas', 'SAS'], ['account_key', 'Account key']), default: 'sas' },
  { key: 'account', label: 'Storage account', placeholder: 'myaccount' },
  { key: 'sas_token', label: 'SAS token', type: 'password', showWhen: [when('auth_type', 'sas')] },
  { key: 'account_key', label: 'Account key', type: 'password', showWhen: [when('auth_type', 'account_key')] },
  { key: 'container', label: 'Container (optional)', placeholder: container },
  ...(withPrefix ? [{ key: 'prefix', label: 'Base prefix (optional)', placeholder: 'processed' }] : []),
];
const hub: FieldDescriptor[] = [url('Hub URL', 'https://hub.example.com/'), token('Personal Access Token')];
const geoserver: FieldDescriptor[] = [url('GeoServer URL', 'https://maps.example.com/geoserver'), username({ placeholder: 'admin' }), password()];

// The public services the account connections point at unless changed.
const QFIELDCLOUD_URL = 'https://app.qfield.cloud/api/v1/';
const MERGIN_URL = 'https://app.merginmaps.com/';

export const SOURCE_FIELDS: Record<string, FieldDescriptor[]> = {
  url: [url('Dataset URL', 'https://example.com/data/parcels.geojson')],
  http: [
    { key: 'method', label: 'Method', type: 'select', options: opts(['GET', 'GET'], ['POST', 'POST']), default: 'GET' },
    url('URL', 'https://api.example.com/v1/features'),
    {
      key: 'auth_type',
      label: 'Authentication',
      type: 'select',
      options: opts(['none', 'None'], ['bearer', 'Bearer Token'], ['api_key', 'API Key'], ['basic', 'Basic Authentication']),
      default: 'none',
    },
    token('Token', [when('auth_type', 'bearer')]),
    ...apiKey([when('auth_type', 'api_key')]),
    username({ showWhen: [when('auth_type', 'basic')] }),
    password({ showWhen: [when('auth_type', 'basic')] }),
    { key: 'query', label: 'Query parameters', type: 'pairs', addLabel: 'Add parameter', nameLabel: 'Key', valueLabel: 'Value' },
    { key: 'headers', label: 'Headers', type: 'pairs', addLabel: 'Add header', nameLabel: 'Header', valueLabel: 'Value' },
    { key: 'body_type', label: 'Body type', type: 'select', options: opts(['json', 'JSON'], ['form', 'Form']), default: 'json', showWhen: [when('method', 'POST')] },
    { key: 'json_body', label: 'Request body', type: 'textarea', showWhen: [when('method', 'POST'), when('body_type', 'json')] },
    { key: 'form', label: 'Form fields', type: 'pairs', addLabel: 'Add field', nameLabel: 'Key', valueLabel: 'Value', showWhen: [when('method', 'POST'), when('body_type', 'form')] },
  ],
  featureserver: [url('FeatureServer URL', 'https://services.arcgis.com/.../FeatureServer'), { key: 'layer_id', label: 'Layer ID (optional)', type: 'number', min: 0 }],
  s3: s3(false),
  azureblob: azure('geodata', false),
  hub,
  postgis,
  sqlserver: sqlserver(false),
  mysql,
  oracle,
  bigquery,
  snowflake,
  geoserver,
  geonode: [
    url('GeoNode URL', 'https://geonode.example.com/'),
    { key: 'auth_type', label: 'Authentication', type: 'select', options: opts(['password', 'Username and password'], ['token', 'API token']), default: 'password' },
    username({ placeholder: 'admin', showWhen: [when('auth_type', 'password')] }),
    password({ showWhen: [when('auth_type', 'password')] }),
    token('Token', [when('auth_type', 'token')]),
  ],
  ogcfeatures: [
    url('Service URL', 'https://demo.example.com/ogcapi'),
    ...serviceAuth,
    { key: 'protocol', label: 'Protocol', type: 'select', options: opts(['auto', 'Auto'], ['oapif', 'OGC API - Features'], ['wfs', 'WFS']), default: 'auto' },
    { key: 'collection', label: 'Collection (optional)' },
  ],
  stac: [url('STAC API URL', 'https://earth-search.example.com/v1'), ...serviceAuth, { key: 'collection', label: 'Collection (optional)' }],
  qfieldcloud: [{ ...url('Server URL', QFIELDCLOUD_URL), default: QFIELDCLOUD_URL }, username(), password()],
  merginmaps: [{ ...url('Server URL', MERGIN_URL), default: MERGIN_URL }, username(), password()],
};

export const DESTINATION_FIELDS: Record<string, FieldDescriptor[]> = {
  postgis: [...postgis, schemaOpt],
  sqlserver: sqlserver(true),
  mysql,
  oracle: [...oracle, schemaOpt],
  bigquery,
  snowflake,
  s3: s3(true),
  azureblob: azure('exports', true),
  sftp: [
    { key: 'host', label: 'Host', placeholder: 'sftp.example.com' },
    port(22),
    { key: 'auth_method', label: 'Authentication', type: 'select', options: opts(['password', 'Password'], ['private_key', 'Private key']), default: 'password' },
    username(),
    password({ showWhen: [when('auth_method', 'password')] }),
    { key: 'private_key', label: 'Private key', type: 'textarea', secret: true, showWhen: [when('auth_method', 'private_key')] },
    { key: 'passphrase', label: 'Key passphrase (optional)', type: 'password', showWhen: [when('auth_method', 'private_key')] },
    { key: 'base_directory', label: 'Base directory (optional)', placeholder: '/incoming' },
  ],
  hub,
  geoserver,
  geonode: [
    url('GeoNode URL', 'https://geonode.example.com/'),
    { key: 'auth_type', label: 'Authentication', type: 'select', options: opts(['token', 'API token'], ['password', 'Username and password']), default: 'token' },
    token('Token', [when('auth_type', 'token')]),
    username({ placeholder: 'admin', showWhen: [when('auth_type', 'password')] }),
    password({ showWhen: [when('auth_type', 'password')] }),
  ],
  webhook: [
    url('Endpoint URL', 'https://hooks.example.com/orvanta'),
    { key: 'method', label: 'Method', type: 'select', options: opts(['POST', 'POST'], ['PUT', 'PUT']), default: 'POST' },
    { key: 'auth_type', label: 'Authentication', type: 'select', options: opts(['none', 'None'], ['basic', 'Basic authentication'], ['bearer', 'Bearer token']), default: 'none' },
    username({ showWhen: [when('auth_type', 'basic')] }),
    password({ showWhen: [when('auth_type', 'basic')] }),
    token('Token', [when('auth_type', 'bearer')]),
    { key: 'headers', label: 'Headers', type: 'headers', addLabel: 'Add header', nameLabel: 'Header', valueLabel: 'Value' },
  ],
};

const dbHelp = (w: string) => `The saved ${w} is the database connection. Choose schema and table when you ${w === 'Source' ? 'import' : 'deliver'}.`;
const SOURCE_HELP: Record<string, string> = {
  featureserver: 'Leave the layer blank to choose it when importing.',
  postgis: dbHelp('Source'),
  sqlserver: dbHelp('Source'),
  oracle: dbHelp('Source'),
  mysql: 'The saved Source is the database connection. Choose a table when you import.',
  bigquery: 'The saved Source is the Google Cloud project and service account. Choose dataset and table when you import.',
  snowflake: 'The saved Source is the Snowflake account connection. Choose database, schema, and table when you import.',
  hub: 'This Source is a reusable Hub connection. Choose folder, dataset, and version when you import.',
  geoserver: 'The saved Source is the GeoServer connection. Choose a published layer when you import.',
  geonode: 'The saved Source is the GeoNode connection. Choose a dataset when you import.',
  ogcfeatures: 'The saved Source is the OGC service connection. Choose a collection when you import if you did not store one here.',
  azureblob: 'Credentials are stored with Orvanta’s encrypted connection secrets. Choose the container and blob when you import.',
  qfieldcloud: 'This Source is a reusable account connection. Choose the remote project and GeoPackage on the Sync canvas.',
  merginmaps: 'This Source is a reusable account connection. Choose the remote project and GeoPackage on the Sync canvas.',
};
const DESTINATION_HELP: Record<string, string> = {
  postgis: dbHelp('Destination'),
  sqlserver: dbHelp('Destination'),
  oracle: dbHelp('Destination'),
  mysql: 'The saved Destination is the database connection. Choose a table when you deliver.',
  bigquery: 'The saved Destination is the Google Cloud project and service account. Choose dataset and table when you deliver.',
  snowflake: 'The saved Destination is the Snowflake account connection. Choose database, schema, and table when you deliver.',
  hub: 'This Destination is a reusable Hub connection. Choose folder, mode, and dataset when you deliver.',
  geoserver: 'This Destination is a reusable GeoServer connection. Choose workspace, store, and layer when you deliver.',
  geonode: 'This Destination is a reusable GeoNode connection. Choose title when you deliver.',
  azureblob: 'Credentials are stored with Orvanta’s encrypted connection secrets. Choose container and blob path when you deliver.',
  webhook: 'This Destination delivers the converted file. Request format is chosen when you run the workflow.',
};

export function configFields(kind: Kind, type: string): FieldDescriptor[] {
  return (kind === 'source' ? SOURCE_FIELDS : DESTINATION_FIELDS)[type] ?? [];
}

export function helpText(kind: Kind, type: string): string {
  return (kind === 'source' ? SOURCE_HELP : DESTINATION_HELP)[type] ?? '';
}

// ---- secrets ------------------------------------------------------------------------------

export const SECRET_KEYS = [
  'password', 'secret_key', 'access_key', 'token', 'api_key', 'private_key', 'passphrase', 'credentials', 'sas_token',
  'account_key', 'refresh_token', 'access_token',
];
const isSecretKey = (key: string) => SECRET_KEYS.includes(key.trim().toLowerCase());

// The stored-secret flags that stand for a secret key.
const FLAGS: Record<string, string[]> = {
  password: ['has_password', 'has_credentials'],
  token: ['has_token'],
  api_key: ['has_api_key'],
  secret_key: ['has_secret_key'],
  sas_token: ['has_secret_key'],
  account_key: ['has_secret_key'],
  access_key: ['has_access_key'],
  private_key: ['has_private_key'],
  passphrase: ['has_passphrase'],
  credentials: ['has_credentials'],
};
export const SECRET_FLAGS = ['has_password', 'has_token', 'has_api_key', 'has_secret_key', 'has_access_key', 'has_private_key', 'has_passphrase', 'has_credentials'];

export function secretSaved(key: string, stored: JsonObject | undefined): boolean {
  return (FLAGS[key] ?? []).some((flag) => stored?.[flag] === true);
}

export function withoutSecrets(config: JsonObject | undefined): JsonObject {
  return Object.fromEntries(Object.entries(config ?? {}).filter(([k]) => !isSecretKey(k)));
}

// The bullet the redaction of server texts leaves in place of a token. A text holding one came
// back masked and is never written back.
export const MASK = '•';
const masked = (v: unknown): boolean =>
  (typeof v === 'string' && v.includes(MASK)) || (Array.isArray(v) && v.some(masked)) || (typeof v === 'object' && v !== null && Object.values(v).some(masked));

export function withoutMasked(config: JsonObject): JsonObject {
  return Object.fromEntries(Object.entries(config).filter(([, v]) => !masked(v)));
}

// ---- form <-> configuration -------------------------------------------------------------

const blank = (v: unknown) => v === undefined || v === null || (typeof v === 'string' && v.trim() === '');

// The configuration the dialog sends: the fields' defaults overlaid by the form values, for the
// fields whose conditions hold; secrets left empty are left out so the stored ones are kept.
export function configFromForm(fields: FieldDescriptor[], values: FormValues): JsonObject {
  const merged: Record<string, unknown> = {};
  for (const f of fields) if (f.default !== undefined) merged[f.key] = f.default;
  for (const [k, v] of Object.entries(values)) if (v !== undefined) merged[k] = v;
  const out: JsonObject = {};
  for (const f of fields) {
    if (!conditionsHold(f, merged)) continue;
    const present = f.key in values;
    const v = present ? values[f.key] : undefined;
    const type = f.type ?? 'text';
    if (type === 'pairs' || type === 'headers') {
      const rows = (Array.isArray(v) ? v : []).map((p) => ({ key: p.key.trim(), value: p.value })).filter((p) => p.key !== '');
      if (type === 'pairs') out[f.key] = rows;
      else {
        out.header_names = rows.map((p) => p.key);
        out.headers = Object.fromEntries(rows.filter((p) => p.value !== '').map((p) => [p.key, p.value]));
      }
      continue;
    }
    if (isSecret(f)) {
      if (!blank(v)) out[f.key] = v;
      continue;
    }
    if (!present) {
      if (f.default !== undefined) out[f.key] = f.default;
      continue;
    }
    if (type === 'checkbox') out[f.key] = v === true;
    else if (type === 'number') {
      const n = typeof v === 'number' ? v : Number(String(v).trim());
      if (!blank(v) && Number.isFinite(n)) out[f.key] = n;
    } else out[f.key] = v;
  }
  return out;
}

function pairsOf(value: unknown): Pair[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((p): p is Record<string, unknown> => typeof p === 'object' && p !== null)
    .map((p) => ({ key: String(p.key ?? ''), value: String(p.value ?? '') }));
}

function headersOf(config: JsonObject): Pair[] {
  const map = (typeof config.headers === 'object' && config.headers !== null && !Array.isArray(config.headers) ? config.headers : {}) as Record<string, unknown>;
  const names = Array.isArray(config.header_names) ? config.header_names.map(String) : null;
  if (names && names.length > 0) return names.map((n) => ({ key: n, value: map[n] === undefined ? '' : String(map[n]) }));
  return Object.entries(map).map(([k, v]) => ({ key: k, value: String(v) }));
}

// The form values of a stored record: the defaults, then every non-secret stored value.
export function formFromConfig(fields: FieldDescriptor[], stored: JsonObject | undefined): FormValues {
  const config = withoutSecrets(stored);
  const out: FormValues = {};
  for (const f of fields) if (f.default !== undefined) out[f.key] = f.default;
  for (const f of fields) {
    if (isSecret(f)) continue;
    const type = f.type ?? 'text';
    if (type === 'headers') {
      out[f.key] = headersOf(config);
      continue;
    }
    const v = config[f.key];
    if (v === undefined || v === null) continue;
    if (type === 'pairs') out[f.key] = pairsOf(v);
    else if (type === 'number') {
      const n = Number(v);
      if (Number.isFinite(n)) out[f.key] = n;
    } else if (type === 'checkbox') out[f.key] = v === true || v === 'true';
    else out[f.key] = String(v) as FormValue;
  }
  return out;
}

// ---- suggestions and matching -------------------------------------------------------------

export function slug(name: string): string {
  let s = name.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '');
  s = s.slice(0, 80).replace(/-+$/, '');
  return s;
}

const EXTENSIONS: [string[], string][] = [
  [['gpkg', 'geopackage'], '.gpkg'],
  [['geojson', 'json'], '.geojson'],
  [['esri shapefile', 'shapefile', 'shp'], '.shp'],
  [['csv'], '.csv'],
  [['gml'], '.gml'],
  [['kml'], '.kml'],
  [['gtiff', 'geotiff', 'tiff', 'tif', 'cog'], '.tif'],
  [['gpx'], '.gpx'],
  [['flatgeobuf'], '.fgb'],
  [['dxf'], '.dxf'],
];

export function extensionOf(format: string): string {
  const f = format.trim().toLowerCase();
  return EXTENSIONS.find(([ids]) => ids.includes(f))?.[1] ?? '';
}

// The output file name offered for an empty key, blob or remote path; '' when there is none.
export function suggestedFileName(sourceName: string, format: string): string {
  const base = slug(sourceName);
  const ext = extensionOf(format);
  return base && ext ? base + ext : '';
}

// The discovered schema a typed one names, ignoring case.
export function matchSchema(typed: string, discovered: string[]): string | undefined {
  const t = typed.trim().toLowerCase();
  if (t === '') return undefined;
  return discovered.find((s) => s.toLowerCase() === t);
}

// Whether a designer message is about a missing output file name (and goes once one is given).
export function aboutMissingFileName(message: string): boolean {
  const m = message.trim().toLowerCase();
  if (m === '') return false;
  if (m.startsWith('save as ') && m.endsWith('?')) return true;
  if (['object key is required', 'blob path is required', 'remote path is required', 'delivery was not run'].some((p) => m.includes(p))) return true;
  const names = ['object key', 'blob path', 'remote path'].some((p) => m.includes(p));
  return names && (m.includes('suggest') || m.includes('delivery did not complete'));
}

// The target field a file-name suggestion fills, by destination type.
export const FILE_NAME_FIELD: Record<string, string> = { s3: 'key', azureblob: 'blob', sftp: 'remote_path' };
