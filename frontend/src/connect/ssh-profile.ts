// The SSH form's rules apart from the page: which groups show, how the fields become a profile
// and a profile becomes the fields.

import type { Profile } from '../records';

export type AuthChoice = 'password' | 'privatekey';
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
  };
}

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
  };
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
