// Records the program hands to the page, under their wire keys. Only the fields the page reads
// are typed; everything else travels along untouched.

export interface Identity {
  authenticated?: boolean;
  username?: string;
  auth_method?: string;
  scopes?: string[];
  [key: string]: unknown;
}

export interface Layer {
  name: string;
  feature_count?: number;
  has_geometry?: boolean;
  geometry_type?: string;
  crs?: string;
  epsg?: string | number;
  fields?: { name: string; type: string }[];
}

export interface Workspace {
  id: string;
  status?: string;
  filename?: string;
  size?: number;
  dataset_type?: string;
  format?: string;
  driver?: string;
  crs?: string;
  epsg?: string | number;
  layers?: Layer[];
  expires_at?: string;
  [key: string]: unknown;
}

export interface HostKeyPrompt {
  kind: string;
  address: string;
  key_type: string;
  fingerprint: string;
  expected_fingerprint?: string;
  message: string;
  can_approve: boolean;
}

// The file the program was started with: its absolute path, or why it could not be opened.
export interface OpenedFile {
  path: string;
  error: string;
}

export interface Session {
  connected: boolean;
  server_url: string;
  host: string;
  username?: string;
  deployment?: string;
  gdal_version?: string;
  desktop_version: string;
  workspace?: Workspace;
  identity?: Identity;
  features?: Record<string, boolean>;
  connection_mode: string;
  profile_id?: string;
  profile_name?: string;
  ssh_host?: string;
  ssh_port?: number;
  auth_method?: string;
  local_port?: number;
  remote_target?: string;
  host_key?: HostKeyPrompt;
  needs_port_release?: boolean;
  port_message?: string;
  notice?: string;
}

export interface PublicFormat {
  id: string;
  name?: string;
  extensions?: string[];
  read?: boolean;
  write?: boolean;
  driver?: string;
  common?: boolean;
  multi_file?: boolean;
  directory?: boolean;
  label?: string;
}

export interface FormatPair {
  input?: PublicFormat[];
  output?: PublicFormat[];
}

export interface FormatCatalog {
  vector?: FormatPair;
  raster?: FormatPair;
}

export interface ConvertRequest {
  output_format: string;
  target_crs?: string;
  layers?: string[];
}

export interface ConvertResult {
  filename: string;
  status?: string;
}

// ---- Workspace previews and pipelines ----

export interface PreviewField {
  name: string;
  type: string;
  geometry?: boolean;
}

export interface DataPreview {
  workspace_id: string;
  layer: string;
  fields: PreviewField[];
  has_geometry: boolean;
  geometry_type?: string;
  crs?: string;
  row_count: number;
  preview_row_count: number;
  limit: number;
  truncated: boolean;
  rows: Record<string, unknown>[];
}

export interface SpatialPreview {
  workspace_id: string;
  layer: string;
  source_crs: string;
  preview_crs: string;
  returned_count: number;
  feature_count: number;
  truncated: boolean;
  bbox?: number[];
  geojson: unknown;
}

export interface TransformOperation {
  type: string;
  [parameter: string]: unknown;
}

export interface TransformState {
  workspace_id?: string;
  layers?: string[];
  keep_columns?: string[];
  operations: TransformOperation[];
  sql?: string;
  python?: { script?: string; [key: string]: unknown };
}

export interface TransformPreviewBundle {
  state: TransformState;
  data?: DataPreview;
  spatial?: SpatialPreview;
}

export interface CatalogOp {
  id: string;
  name: string;
  category: string;
  dataset_types: string[];
  requires_geometry: boolean;
  changes_schema: boolean;
  changes_crs: boolean;
  previewable: boolean;
  [key: string]: unknown;
}

export interface Catalog {
  transformations: CatalogOp[];
}

export interface DeliverResult {
  type: string;
  status: string;
  result?: unknown;
}

// Plain objects whose keys the using screen gives.
export type JsonObject = Record<string, unknown>;

// ---- Saved Sources and Destinations ----

export interface SavedResource {
  id: string;
  name: string;
  type: string;
  configuration: JsonObject;
  created_at?: string;
  updated_at?: string;
}
export type SavedSource = SavedResource;
export type SavedDestination = SavedResource;

export interface ProbeResult {
  ok: boolean;
  message: string;
}

export interface PostGISTable {
  schema: string;
  name: string;
  has_geometry: boolean;
  geometry_type?: string;
  geometry_column?: string;
}

export interface PostGISDiscovery {
  host: string;
  database: string;
  schemas: string[];
  tables?: PostGISTable[];
  schema?: string;
}

export interface SourceProject {
  id: string;
  name: string;
  path?: string;
  namespace?: string;
  version?: string;
  description?: string;
}

export interface SourceProjectInfo {
  project: SourceProject;
  geopackages: JsonObject[];
  change_token?: string;
}

// ---- Jobs ----

export interface JobSchedule {
  kind: string;
  timezone: string;
  minute: number;
  hour?: number;
  weekday?: string;
  weekdays?: string[];
  day_of_month?: number;
  interval?: number;
  cron?: string;
}

export interface JobRef {
  id: string;
  name: string;
  type: string;
}

export interface JobRunSummary {
  id: string;
  status: string;
  trigger?: string;
  outcome?: string;
  queued_at?: string;
  started_at?: string;
  finished_at?: string;
  duration_ms?: number;
}

export interface Job {
  id?: string;
  name?: string;
  description?: string;
  enabled?: boolean;
  kind?: string;
  created_at?: string;
  updated_at?: string;
  source_id?: string;
  source_resource?: JsonObject;
  transform_mode?: string;
  recipe_id?: string;
  recipe_name?: string;
  operations?: TransformOperation[];
  output_fields?: string[] | null;
  sql?: string;
  python_script?: string;
  python_filename?: string;
  output_format?: string;
  target_crs?: string;
  pipeline?: JsonObject;
  destination_id?: string;
  destination_target?: JsonObject;
  schedule?: JobSchedule;
  notifications?: JsonObject;
  next_run_at?: string;
  prospective_next_run_at?: string;
  source?: JobRef;
  destination?: JobRef;
  last_run?: JobRunSummary;
  review?: JsonObject;
  map_available?: boolean;
  // The preparation plan: an object, or a JSON text of one from older servers; null clears it.
  prepare?: unknown;
}

export interface JobRun {
  id: string;
  job_id: string;
  trigger: string;
  status: string;
  queued_at?: string;
  started_at?: string;
  finished_at?: string;
  duration_ms?: number;
  snapshot?: JsonObject;
  result?: JsonObject;
  error?: JsonObject;
}

export interface SyncFile {
  id: string;
  name: string;
  category: string;
  size: number;
  modified_at?: string;
  media_type?: string;
}

// ---- Synchronization maps ----

export interface JobMapLayer {
  name: string;
  geometry_column: string;
  geometry_type: string;
  srid: number;
  feature_count: number;
  spatial_count: number;
  extent: number[];
}

export interface JobMap {
  job_id: string;
  name: string;
  schema: string;
  feature_count: number;
  spatial_count: number;
  layers: JobMapLayer[];
}

export interface JobMapFeature {
  type: string;
  id: string;
  geometry: unknown;
  properties: JsonObject;
}

export interface JobMapGeoJSON {
  type: string;
  crs: string;
  features: JobMapFeature[];
  truncated: boolean;
  limit: number;
  offset: number;
}

export interface JobMapRow {
  id: string;
  has_geometry: boolean;
  bbox?: number[];
  values: JsonObject;
}

export interface JobMapPage {
  layer: string;
  columns: string[];
  rows: JobMapRow[];
  total: number;
  limit: number;
  offset: number;
}

// ---- Assistant ----

export interface AssistantProvider {
  id: string;
  name: string;
  provider_type: string;
  model: string;
  [key: string]: unknown;
}

// ---- SSH profiles and keys (camel-case wire keys) ----

export interface Profile {
  id: string;
  name: string;
  sshHost: string;
  sshPort: number;
  username: string;
  authMethod: 'privatekey' | 'password' | 'agent' | string;
  privateKeyPath?: string;
  remoteHost: string;
  remotePort: number;
  localPort: number;
  connectTimeoutSec: number;
  keepaliveSec: number;
  maxReconnects: number;
  // One jump host to go through; the keys are absent for a direct connection.
  jumpHost?: string;
  jumpPort?: number;
  jumpUsername?: string;
  jumpAuthMethod?: 'privatekey' | 'password' | 'agent' | string;
  jumpPrivateKeyPath?: string;
}

// A Host entry of ~/.ssh/config and the profile it would become.
export interface SSHConfigHost {
  alias: string;
  hostName: string;
  port: number;
  user: string;
  identityFile: string;
  jumpHost: string;
  jumpPort: number;
  jumpUser: string;
  jumpIdentityFile: string;
  unsupported: string[];
  problem?: string;
  profile: Profile;
}

export interface SSHConfigImport {
  path: string;
  hosts: SSHConfigHost[];
  skipped: string[];
  notes: string[];
}

export interface SSHConnectRequest {
  profile: Profile;
  token: string;
  passphrase: string;
  password: string;
  save_password: boolean;
  clear_password: boolean;
  release_port: boolean;
  jump_password?: string;
  jump_passphrase?: string;
}

export interface GenerateResponse {
  created: boolean;
  name: string;
  privateKeyPath: string;
  publicKeyPath: string;
  publicKey: string;
  fingerprint: string;
  suggestedName?: string;
  message?: string;
  unencrypted: boolean;
}

export interface PublicKeyInfo {
  found: boolean;
  publicKey: string;
  path: string;
  fingerprint: string;
  message: string;
}

export interface SSHKeyInstallRequest {
  host: string;
  port: number;
  username: string;
  password: string;
  public_key: string;
  private_key_path: string;
  passphrase: string;
}

export interface SSHKeySetupResult {
  ok: boolean;
  installed: boolean;
  verified: boolean;
  manual: boolean;
  password_disabled: boolean;
  public_key: string;
  fingerprint: string;
  message: string;
  host_key?: HostKeyPrompt;
}

// One "transfer" event: how far an upload or download of a file is. The program assigns the id
// and announces it in the first event; `CancelTransfer(id)` stops the transfer. `name` is the
// file name only; `total` is null while unknown; `rate` is bytes per second, smoothed.
export interface TransferEvent {
  id: string;
  operation: string;
  direction: 'upload' | 'download';
  name: string;
  done: number;
  total: number | null;
  rate: number;
  state: 'running' | 'done' | 'canceled' | 'failed';
}
