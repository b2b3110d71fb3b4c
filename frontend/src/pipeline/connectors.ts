// The connector vocabulary the designer needs: palette labels, icons and colours, and the
// import-resource and delivery-target fields of saved-source and saved-destination cards.

export interface Connector {
  type: string;
  label: string;
  icon: string;
  colour: string;
}

export interface TargetField {
  key: string;
  label: string;
  required?: boolean;
  options?: [string, string][];
  default?: string;
  placeholder?: string;
}

export const UPLOAD: Connector = { type: 'upload', label: 'Upload', icon: 'cloud_upload', colour: '#0891b2' };
export const DOWNLOAD: Connector = { type: 'download', label: 'Download', icon: 'file_download', colour: '#16a34a' };

export const SOURCE_CONNECTORS: Connector[] = [
  { type: 'url', label: 'URL', icon: 'link', colour: '#2563eb' },
  { type: 'http', label: 'HTTP/API', icon: 'api', colour: '#db2777' },
  { type: 's3', label: 'S3', icon: 'cloud', colour: '#ea580c' },
  { type: 'azureblob', label: 'Azure Blob', icon: 'cloud', colour: '#0078d4' },
  { type: 'featureserver', label: 'ArcGIS', icon: 'layers', colour: '#0d9488' },
  { type: 'postgis', label: 'PostGIS', icon: 'storage', colour: '#059669' },
  { type: 'sqlserver', label: 'SQL Server', icon: 'storage', colour: '#CC2927' },
  { type: 'mysql', label: 'MySQL / MariaDB', icon: 'storage', colour: '#00758F' },
  { type: 'oracle', label: 'Oracle Spatial', icon: 'storage', colour: '#C74634' },
  { type: 'bigquery', label: 'Google BigQuery', icon: 'cloud', colour: '#4285F4' },
  { type: 'snowflake', label: 'Snowflake', icon: 'ac_unit', colour: '#29B5E8' },
  { type: 'geoserver', label: 'GeoServer', icon: 'dns', colour: '#7c3aed' },
  { type: 'geonode', label: 'GeoNode', icon: 'public', colour: '#0e7490' },
  { type: 'ogcfeatures', label: 'OGC Features', icon: 'travel_explore', colour: '#0f766e' },
  { type: 'stac', label: 'STAC', icon: 'satellite', colour: '#1d4ed8' },
  { type: 'hub', label: 'Hub', icon: 'device_hub', colour: '#be185d' },
];

const byType = (t: string) => SOURCE_CONNECTORS.find((c) => c.type === t)!;

export const DESTINATION_CONNECTORS: Connector[] = [
  ...['postgis', 'sqlserver', 'mysql', 'oracle', 'bigquery', 'snowflake'].map(byType),
  { type: 's3', label: 'S3', icon: 'cloud_upload', colour: '#ea580c' },
  { type: 'azureblob', label: 'Azure Blob', icon: 'cloud_upload', colour: '#0078d4' },
  { type: 'sftp', label: 'SFTP', icon: 'folder', colour: '#0284c7' },
  byType('hub'),
  byType('geoserver'),
  byType('geonode'),
  { type: 'webhook', label: 'Webhook', icon: 'send', colour: '#4f46e5' },
];

export const RAW_FILE_TYPES = ['url', 'http', 's3', 'azureblob', 'gdrive', 'hub', 'stac', 'ckan'];

export function connectorOf(kind: 'source' | 'destination', type: string): Connector {
  if (type === 'upload') return UPLOAD;
  if (type === 'download') return DOWNLOAD;
  const list = kind === 'source' ? SOURCE_CONNECTORS : DESTINATION_CONNECTORS;
  const fallback = type === 'qfieldcloud' ? 'QFieldCloud' : type === 'merginmaps' ? 'Mergin Maps' : type;
  return list.find((c) => c.type === type) ?? { type, label: fallback, icon: 'extension', colour: '#64748b' };
}

const table = (required = true): TargetField => ({ key: 'table', label: 'Table', required });
const schema: TargetField = { key: 'schema', label: 'Schema' };

export const RESOURCE_FIELDS: Record<string, TargetField[]> = {
  s3: [{ key: 'key', label: 'Object key', required: true }],
  azureblob: [{ key: 'container', label: 'Container' }, { key: 'blob', label: 'Blob name', required: true }],
  featureserver: [{ key: 'layer_id', label: 'Layer ID' }],
  postgis: [schema, table()],
  sqlserver: [schema, table()],
  oracle: [schema, table()],
  mysql: [table()],
  bigquery: [{ key: 'dataset', label: 'Dataset', required: true }, table()],
  snowflake: [{ key: 'database', label: 'Database', required: true }, { ...schema, required: true }, table()],
  geoserver: [{ key: 'workspace', label: 'Workspace', required: true }, { key: 'layer', label: 'Layer', required: true }],
  geonode: [{ key: 'name', label: 'Name' }, { key: 'alternate', label: 'Alternate' }],
  ogcfeatures: [{ key: 'collection', label: 'Collection', required: true }],
  stac: [{ key: 'collection', label: 'Collection', required: true }, { key: 'item', label: 'Item', required: true }, { key: 'asset', label: 'Asset', required: true }],
  hub: [{ key: 'folder', label: 'Folder', required: true }, { key: 'dataset', label: 'Dataset', required: true }, { key: 'version', label: 'Version' }],
};

const writeMode: TargetField = { key: 'write_mode', label: 'Write mode', options: [['create', 'Create'], ['replace', 'Replace'], ['append', 'Append']], default: 'create' };
const existing = (label: string): TargetField => ({
  key: 'write_mode',
  label,
  options: [['create', 'Fail if exists'], ['overwrite', 'Overwrite'], ['unique', 'Create new output (append timestamp)']],
  default: 'create',
});

export const TARGET_FIELDS: Record<string, TargetField[]> = {
  postgis: [schema, table(), writeMode],
  sqlserver: [schema, table(), writeMode],
  oracle: [schema, table(), writeMode],
  mysql: [table(), writeMode],
  bigquery: [{ key: 'dataset', label: 'Dataset', required: true }, table(), writeMode],
  snowflake: [
    { key: 'database', label: 'Database', required: true },
    { ...schema, required: true },
    table(),
    writeMode,
    { key: 'spatial_type', label: 'Spatial type', options: [['auto', 'Auto'], ['geography', 'Geography'], ['geometry', 'Geometry']], default: 'auto' },
  ],
  s3: [{ key: 'key', label: 'Object key', required: true }, existing('Existing object')],
  azureblob: [{ key: 'container', label: 'Container' }, { key: 'blob', label: 'Blob name', required: true }, existing('Existing blob')],
  sftp: [{ key: 'remote_path', label: 'Remote path', required: true, placeholder: '/incoming/gis/parcels.gpkg' }, existing('Existing file')],
  hub: [
    { key: 'folder', label: 'Folder' },
    { key: 'mode', label: 'Mode', required: true, options: [['create', 'Create dataset'], ['new_version', 'New version']], default: 'create' },
    { key: 'dataset', label: 'Dataset', required: true },
  ],
  geoserver: [
    { key: 'workspace', label: 'Workspace', required: true },
    { key: 'store', label: 'Store name', required: true },
    { key: 'layer', label: 'Layer name', required: true },
    { key: 'collision_mode', label: 'If layer exists', options: [['fail', 'Fail'], ['replace', 'Replace existing layer']], default: 'fail' },
  ],
  geonode: [{ key: 'title', label: 'Title', required: true }],
  webhook: [{ key: 'format', label: 'Format' }],
};

// The fields' defaults, as a node's values start.
export function defaultsOf(fields: TargetField[] | undefined): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const f of fields ?? []) if (f.default !== undefined) out[f.key] = f.default;
  return out;
}

const empty = (v: unknown) => v === undefined || v === null || (typeof v === 'string' && v.trim() === '');

// Labels of the required fields still empty.
export function missingLabels(fields: TargetField[] | undefined, values: Record<string, unknown>): string[] {
  return (fields ?? []).filter((f) => f.required && empty(values[f.key])).map((f) => f.label);
}

export function withoutEmpty(values: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(values).filter(([, v]) => !empty(v)));
}
