// The SSH form's rules apart from the page: which groups show, how the fields become a profile
// and a profile becomes the fields.

import type { Profile, SSHConfigHost } from '../records';

export type AuthChoice = 'password' | 'privatekey';
export type JumpAuth = 'password' | 'privatekey' | 'agent';
export type KeySource = 'existing' | 'generate';

// The fields of the form as text and ticks, the way the page holds them.
export interface SSHFields {
  id: string;
  name: string;
  host: string;
  user: string;
  auth: AuthChoice;
  agent: boolean;
  keyPath: string;
  sshPort: string;
  remoteHost: string;
  remotePort: string;
  localPort: string;
  // The jump host; a blank host means a direct connection and the other jump fields are not sent.
  jumpHost: string;
  jumpPort: string;
  jumpUser: string;
  jumpAuth: JumpAuth;
  jumpKeyPath: string;
}

export const DEFAULT_SSH_PORT = 22;
export const DEFAULT_REMOTE_HOST = '127.0.0.1';
export const DEFAULT_REMOTE_PORT = 8080;
export const DEFAULT_LOCAL_PORT = 18080;

// Profile keys the form does not edit: the profile store's own defaults.
const STORE_DEFAULTS = { connectTimeoutSec: 20, keepaliveSec: 30, maxReconnects: 5 };

// A whole number above zero, else the fallback (0, negative, fractional, empty or not a number).
export function portOr(text: string | number | undefined | null, fallback: number): number {
  const s = String(text ?? '').trim();
  if (!/^\+?\d+$/.test(s)) return fallback;
  const n = Number(s);
  return Number.isSafeInteger(n) && n > 0 ? n : fallback;
}

export function fieldsToProfile(f: SSHFields): Profile {
  const authMethod = f.agent ? 'agent' : f.auth;
  return {
    id: f.id,
    name: f.name.trim(),
    sshHost: f.host.trim(),
    sshPort: portOr(f.sshPort, DEFAULT_SSH_PORT),
    username: f.user.trim(),
    authMethod,
    privateKeyPath: authMethod === 'privatekey' ? f.keyPath.trim() : '',
    remoteHost: f.remoteHost.trim() || DEFAULT_REMOTE_HOST,
    remotePort: portOr(f.remotePort, DEFAULT_REMOTE_PORT),
    localPort: portOr(f.localPort, DEFAULT_LOCAL_PORT),
    ...STORE_DEFAULTS,
    ...jumpOf(f),
  };
}

function jumpOf(f: SSHFields): Partial<Profile> {
  const jumpHost = f.jumpHost.trim();
  if (!jumpHost) return {};
  return {
    jumpHost,
    jumpPort: portOr(f.jumpPort, DEFAULT_SSH_PORT),
    jumpUsername: f.jumpUser.trim(),
    jumpAuthMethod: f.jumpAuth,
    jumpPrivateKeyPath: f.jumpAuth === 'privatekey' ? f.jumpKeyPath.trim() : '',
  };
}

const jumpAuthOf = (method: string | undefined): JumpAuth =>
  method === 'password' || method === 'agent' ? method : 'privatekey';

export function profileToFields(p: Partial<Profile> | null): SSHFields {
  return {
    id: p?.id ?? '',
    name: p?.name ?? '',
    host: p?.sshHost ?? '',
    user: p?.username ?? '',
    auth: p?.authMethod === 'password' ? 'password' : 'privatekey',
    agent: p?.authMethod === 'agent',
    keyPath: p?.privateKeyPath ?? '',
    sshPort: String(portOr(p?.sshPort, DEFAULT_SSH_PORT)),
    remoteHost: p?.remoteHost || DEFAULT_REMOTE_HOST,
    remotePort: String(portOr(p?.remotePort, DEFAULT_REMOTE_PORT)),
    localPort: String(portOr(p?.localPort, DEFAULT_LOCAL_PORT)),
    jumpHost: p?.jumpHost ?? '',
    jumpPort: String(portOr(p?.jumpPort, DEFAULT_SSH_PORT)),
    jumpUser: p?.jumpUsername ?? '',
    jumpAuth: jumpAuthOf(p?.jumpAuthMethod),
    jumpKeyPath: p?.jumpPrivateKeyPath ?? '',
  };
}

// What the import list says about a ~/.ssh/config entry: where it leads, and what was left out.
export function configHostSummary(h: SSHConfigHost): string {
  const at = (user: string, host: string, port: number) => `${user ? user + '@' : ''}${host}${port ? ':' + port : ''}`;
  let text = at(h.user, h.hostName, h.port);
  if (h.jumpHost) text += ` through ${at(h.jumpUser, h.jumpHost, h.jumpPort)}`;
  if (h.identityFile) text += `, key ${h.identityFile}`;
  return text;
}

// Import candidates: entries with a problem cannot be ticked; a name already used by a saved
// profile starts unticked.
export function importable(h: SSHConfigHost, saved: Profile[]): { enabled: boolean; ticked: boolean } {
  if (h.problem) return { enabled: false, ticked: false };
  const taken = saved.some((p) => p.name.trim().toLowerCase() === h.alias.trim().toLowerCase());
  return { enabled: true, ticked: !taken };
}

export interface Visibility {
  password: boolean;
  keySource: boolean;
  existingKey: boolean;
  generate: boolean;
  publicKey: boolean;
}

export function visibility(auth: AuthChoice, agent: boolean, source: KeySource, hasPublicKey: boolean): Visibility {
  if (agent) return { password: false, keySource: false, existingKey: false, generate: false, publicKey: false };
  if (auth === 'password') return { password: true, keySource: false, existingKey: false, generate: false, publicKey: false };
  return { password: false, keySource: true, existingKey: source === 'existing', generate: source === 'generate', publicKey: hasPublicKey };
}

// A profile's name in the lists: its name, else its host, else its id.
export const profileLabel = (p: Profile): string => p.name || p.sshHost || p.id;

// The port note of the Settings editor: the edited local port is the current tunnel's.
export function portInUse(localPortText: string, sessionLocalPort: number | undefined): boolean {
  const s = localPortText.trim();
  if (!/^\d+$/.test(s)) return false;
  const n = Number(s);
  return n >= 1024 && sessionLocalPort !== undefined && n === sessionLocalPort;
}
