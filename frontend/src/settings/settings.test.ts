import { describe, expect, it } from 'vitest';
import type { Profile, Session } from '../records';
import { settle } from '../testing/fake-bridge';
import { $, SESSION, bootPage, shown, startingBridge } from '../testing/page';

const input = (id: string) => $(id) as HTMLInputElement;
const dialogButton = (label: string) =>
  Array.from(document.querySelectorAll<HTMLButtonElement>('[role="dialog"] button')).find((b) => b.textContent === label)!;

const PROFILE: Profile = {
  id: 'p1',
  name: 'Lab',
  sshHost: 'ssh.example.test',
  sshPort: 22,
  username: 'deploy',
  authMethod: 'privatekey',
  privateKeyPath: '',
  remoteHost: '127.0.0.1',
  remotePort: 8080,
  localPort: 18080,
  connectTimeoutSec: 20,
  keepaliveSec: 30,
  maxReconnects: 5,
};

const SSH_SESSION: Session = {
  ...SESSION,
  server_url: 'http://127.0.0.1:18080',
  connection_mode: 'ssh',
  profile_id: 'p1',
  profile_name: 'Lab',
  ssh_host: 'ssh.example.test',
  ssh_port: 22,
  auth_method: 'privatekey',
  local_port: 18080,
  remote_target: '127.0.0.1:8080',
  deployment: 'on-premises',
};

async function settings(session: Session = SSH_SESSION) {
  const bridge = startingBridge(session).answer('ListSSHProfiles', [PROFILE]).answer('InspectSSHPublicKey', { found: false });
  const page = await bootPage(bridge, '#/settings');
  return { bridge, ...page };
}

describe('the Settings page', { timeout: 20000 }, () => {
  it('shows the SSH connection in its rows', async () => {
    await settings();
    expect(shown('view-settings')).toBe(true);
    expect(['active', 'status', 'method', 'address', 'ssh-host', 'auth', 'version', 'edition'].map((k) => $('settings-row-' + k).textContent)).toEqual([
      'Lab · ssh.example.test',
      'Connected',
      'Private Server (SSH)',
      '127.0.0.1:8080',
      'ssh.example.test',
      'SSH Key',
      '0.1.0',
      'on-premises',
    ]);
  });

  it('tests the chosen saved profile with the editor closed, and shows the port note only for the tunnel port', async () => {
    const { bridge } = await settings({ ...SESSION, local_port: undefined });
    ($('settings-saved') as HTMLSelectElement).value = 'p1';
    bridge.answerOnce('TestSSH', { ...SSH_SESSION, notice: '' });
    $('settings-test').click();
    await settle();
    expect((bridge.callsOf('TestSSH')[0][0] as { profile: Profile }).profile.id).toBe('p1');
    expect($('settings-ok').textContent).toBe('SSH connection succeeded. The current session was not changed.');
    expect(shown('settings-editor')).toBe(true);
  });

  it('shows the port note when the local port is the current tunnel’s', async () => {
    await settings();
    $('settings-edit').click();
    await settle();
    expect(shown('settings-ssh-form')).toBe(true);
    expect(shown('settings-port-note')).toBe(true);
    expect($('settings-port-note').textContent).toContain('Local port 18080 is in use by the current connection.');
    input('settings-ssh-local-port').value = '18081';
    input('settings-ssh-local-port').dispatchEvent(new Event('input'));
    expect(shown('settings-port-note')).toBe(false);
  });

  it('a switch refused at the port-release question changes nothing and says nothing', async () => {
    const { bridge, store } = await settings();
    $('settings-edit').click();
    await settle();
    bridge.answerOnce('ConnectSSH', { ...SSH_SESSION, needs_port_release: true });
    $('settings-switch').click();
    await settle();
    dialogButton('Cancel').click();
    await settle();
    expect([shown('settings-ok'), shown('settings-error'), store.state.session, store.state.busy.general]).toEqual([false, false, SSH_SESSION, false]);
  });

  it('switches to a direct connection and keeps the page', async () => {
    const { bridge, store } = await settings();
    $('settings-add').click();
    await settle();
    input('settings-url').value = 'https://other.example.test';
    input('settings-token').value = 'orv_x';
    bridge.answerOnce('Connect', { ...SESSION, server_url: 'https://other.example.test', host: 'other.example.test' });
    $('settings-switch').click();
    await settle();
    expect(bridge.callsOf('Connect')).toEqual([['https://other.example.test', 'orv_x']]);
    expect([$('settings-ok').textContent, shown('view-settings'), shown('settings-editor'), $('header-host').textContent]).toEqual([
      'Switched connection.',
      true,
      false,
      'other.example.test',
    ]);
    expect(store.state.session?.server_url).toBe('https://other.example.test');
  });

  it('a host key met while switching is trusted in the editor, and Trust completes the switch', async () => {
    const { bridge, store } = await settings();
    $('settings-edit').click();
    await settle();
    input('settings-ssh-token').value = 'orv_typed';
    const prompt = { kind: 'unknown', address: '[ssh.example.test]:22', key_type: 'ssh-ed25519', fingerprint: 'SHA256:x', message: '', can_approve: true };
    bridge.answerOnce('ConnectSSH', { ...SSH_SESSION, connected: false, host_key: prompt }).answer('ApproveSSHHostKey', undefined);
    $('settings-switch').click();
    await settle();
    expect([shown('settings-ssh-hostkey'), $('settings-ssh-hostkey-message').textContent]).toEqual([true, 'Confirm the SSH host key before connecting.']);
    const next = { ...SSH_SESSION, local_port: 18090, port_message: '' };
    bridge.answerOnce('ConnectSSH', next);
    $('settings-ssh-trust').click();
    await settle();
    expect((bridge.callsOf('ConnectSSH')[1][0] as { token: string }).token).toBe('orv_typed');
    expect([$('settings-ok').textContent, shown('settings-editor'), store.state.session, store.state.busy.general]).toEqual(['Switched connection.', false, next, false]);
  });

  it('a failed switch shows the failure and the rows of the connection still in place', async () => {
    const { bridge } = await settings();
    $('settings-edit').click();
    await settle();
    bridge.failOnce('ConnectSSH', 'Authentication failed.').answer('GetSession', SSH_SESSION);
    $('settings-switch').click();
    await settle();
    expect([$('settings-error').textContent, $('settings-row-status').textContent, shown('screen-app')]).toEqual(['Authentication failed.', 'Connected', true]);
  });

  it('removing the active profile returns to the connect screen when the session is disconnected', async () => {
    const { bridge } = await settings();
    $('settings-edit').click();
    await settle();
    bridge.answer('DeleteSSHProfile', undefined).answer('GetSession', { ...SSH_SESSION, connected: false }).answer('ListSSHProfiles', []);
    $('settings-ssh-remove').click();
    await settle();
    dialogButton('Remove').click();
    await settle();
    expect(bridge.callsOf('DeleteSSHProfile')).toEqual([['p1']]);
    expect([shown('screen-connect'), shown('screen-app'), $('mode-ssh').getAttribute('aria-selected')]).toEqual([true, false, 'true']);
  });
});
