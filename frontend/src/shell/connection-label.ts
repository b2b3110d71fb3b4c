import type { Session } from '../records';

// The sidebar's name for the connection.
export function connectionLabel(session: Session): string {
  if (session.connection_mode === 'ssh') {
    return session.profile_name || session.ssh_host || session.host || 'SSH';
  }
  if (session.host) return session.host;
  return hostOf(session.server_url ?? '');
}

// The host part of a URL, or the whole text when it is not one.
export function hostOf(url: string): string {
  try {
    return new URL(url).hostname || url;
  } catch {
    return url;
  }
}
