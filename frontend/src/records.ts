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
